-- Tables of the payment service. Orders live in one table per month,
-- order_YYMM (two-digit year and month, local time), each shaped like
-- order_2612. Loading this file makes this month's and next month's tables;
-- the event order_tables_ahead below makes next month's table every day, when
-- the server runs its event scheduler (event_scheduler=ON). Without it, make
-- each month's table before the month begins:
--   CREATE TABLE IF NOT EXISTS order_YYMM LIKE order_2612
-- The service never makes one: an order of a month whose table is missing is
-- refused (200002). The server's time zone must be the service's.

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

-- One row per order a verified callback paid: the pay type and the channel's
-- transaction id (NULL when the channel gives none) that paid it. The unique
-- key lets one transaction pay one order only, across month tables.
-- notify_until (milliseconds since 1970) ends the current delivery claim.
CREATE TABLE IF NOT EXISTS order_paid (
  orderid         VARCHAR(64)  NOT NULL,
  pay_type        VARCHAR(32)  NOT NULL,
  transaction_id  VARCHAR(128) NULL,
  notify_until    BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (orderid),
  UNIQUE KEY transaction (pay_type, transaction_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- (order_2612 itself is the shape: never made LIKE itself.)
EXECUTE IMMEDIATE IF(DATE_FORMAT(NOW(), '%y%m') = '2612', 'DO 0',
  CONCAT('CREATE TABLE IF NOT EXISTS order_', DATE_FORMAT(NOW(), '%y%m'), ' LIKE order_2612'));
EXECUTE IMMEDIATE IF(DATE_FORMAT(NOW() + INTERVAL 1 MONTH, '%y%m') = '2612', 'DO 0',
  CONCAT('CREATE TABLE IF NOT EXISTS order_', DATE_FORMAT(NOW() + INTERVAL 1 MONTH, '%y%m'),
         ' LIKE order_2612'));

CREATE EVENT IF NOT EXISTS order_tables_ahead ON SCHEDULE EVERY 1 DAY DO
  EXECUTE IMMEDIATE IF(DATE_FORMAT(NOW() + INTERVAL 1 MONTH, '%y%m') = '2612', 'DO 0',
    CONCAT('CREATE TABLE IF NOT EXISTS order_', DATE_FORMAT(NOW() + INTERVAL 1 MONTH, '%y%m'),
           ' LIKE order_2612'));
