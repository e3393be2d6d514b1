-- Tables of the payment service. Orders live in one table per month,
-- order_YYMM (two-digit year and month); make each month's table with
--   CREATE TABLE IF NOT EXISTS order_YYMM LIKE order_2612

CREATE TABLE IF NOT EXISTS apps (
  appid        VARCHAR(64)  NOT NULL,
  app_name     VARCHAR(128) NOT NULL DEFAULT '',
  notify_url   VARCHAR(512) NOT NULL DEFAULT '',
  status       INT          NOT NULL DEFAULT 0,
  app_key      VARCHAR(128) NOT NULL DEFAULT '',
  create_time  VARCHAR(19)  NOT NULL DEFAULT '',
  notify_type  VARCHAR(8)   NOT NULL DEFAULT '',
  mchid        VARCHAR(64)  NOT NULL DEFAULT '',
  PRIMARY KEY (appid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS mch_goods (
  goodstag     VARCHAR(64)  NOT NULL,
  mchid        VARCHAR(64)  NOT NULL,
  goodsname    VARCHAR(128) NOT NULL DEFAULT '',
  price        INT          NOT NULL DEFAULT 0,
  status       INT          NOT NULL DEFAULT 0,
  create_time  VARCHAR(19)  NOT NULL DEFAULT '',
  update_time  VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (mchid, goodstag)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS appstore_goods (
  id            INT          NOT NULL AUTO_INCREMENT,
  appstore_tag  VARCHAR(128) NOT NULL,
  price         INT          NOT NULL DEFAULT 0,
  mchid         VARCHAR(64)  NOT NULL,
  create_time   VARCHAR(19)  NOT NULL DEFAULT '',
  update_time   VARCHAR(19)  NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY mchid_tag (mchid, appstore_tag)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One app's settings for one channel; `payment` is the channel's JSON settings.
CREATE TABLE IF NOT EXISTS payment (
  id        INT          NOT NULL AUTO_INCREMENT,
  payment   TEXT         NOT NULL,
  pay_type  VARCHAR(32)  NOT NULL,
  remark    VARCHAR(255) NOT NULL DEFAULT '',
  status    INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY pay_type (pay_type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS apps_payment_relation (
  appid      VARCHAR(64) NOT NULL,
  paymentid  INT         NOT NULL,
  PRIMARY KEY (appid, paymentid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Times are local texts: starttime and endtime "YYYY-MM-DD hh:mm:ss", date "YYYY-MM-DD".
CREATE TABLE IF NOT EXISTS order_2612 (
  orderid       VARCHAR(64)  NOT NULL,
  platform_id   VARCHAR(128) NOT NULL DEFAULT '',
  out_trade_no  VARCHAR(64)  NOT NULL DEFAULT '',
  attach        VARCHAR(512) NOT NULL DEFAULT '',
  appid         VARCHAR(64)  NOT NULL DEFAULT '',
  pay_type      VARCHAR(32)  NOT NULL DEFAULT '',
  mchid         VARCHAR(64)  NOT NULL DEFAULT '',
  goodstag      VARCHAR(64)  NOT NULL DEFAULT '',
  price         INT UNSIGNED NOT NULL DEFAULT 0,
  goodsname     VARCHAR(128) NOT NULL DEFAULT '',
  openid        VARCHAR(128) NOT NULL DEFAULT '',
  isdebug       INT UNSIGNED NOT NULL DEFAULT 0,
  starttime     VARCHAR(19)  NOT NULL DEFAULT '',
  endtime       VARCHAR(19)  NOT NULL DEFAULT '0000-01-01 00:00:00',
  date          VARCHAR(10)  NOT NULL DEFAULT '',
  status        INT          NOT NULL DEFAULT 0,
  real_money    INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (orderid),
  KEY platform_id (platform_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
