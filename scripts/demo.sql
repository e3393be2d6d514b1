-- Demo rows for the local stack (scripts/run.sh), loaded after
-- internal/dao/schema.sql. The loader sets two session variables first:
--   @notify_url   the stand-in game server's delivery address
--   @app_key      the merchant key of the demo WeChat channel (made per run)
--
-- One game server "demo-app" notified over HTTP, one billing point "gold_60"
-- of 600 fen, and the in-app WeChat channel; with sand_box on the service
-- pays its own orders, so an order goes from request to delivery locally.

SET @now = DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s');

INSERT INTO apps (appid, app_name, notify_url, status, app_key, create_time, notify_type, mchid)
VALUES ('demo-app', 'Demo game', @notify_url, 1, '', @now, '2', 'demo-mch')
ON DUPLICATE KEY UPDATE notify_url = VALUES(notify_url);

INSERT INTO mch_goods (goodstag, mchid, goodsname, price, status, create_time, update_time)
VALUES ('gold_60', 'demo-mch', '60 gold', 600, 1, @now, @now)
ON DUPLICATE KEY UPDATE price = VALUES(price);

INSERT INTO payment (id, payment, pay_type, remark, status)
VALUES (1, JSON_OBJECT('app_id', 'wxdemo0000000001', 'mch_id', '1900000001', 'app_key', @app_key),
        'wechat', 'demo in-app WeChat channel', 1)
ON DUPLICATE KEY UPDATE payment = VALUES(payment);

INSERT IGNORE INTO apps_payment_relation (appid, paymentid) VALUES ('demo-app', 1);

-- This month's and next month's order tables, shaped like the schema's own.
SELECT table_name INTO @order_template FROM information_schema.tables
WHERE table_schema = DATABASE() AND table_name REGEXP '^order_[0-9]{4}$'
ORDER BY table_name LIMIT 1;

SET @month = CONCAT('order_', DATE_FORMAT(NOW(), '%y%m'));
SET @ddl = IF(@month = @order_template, 'DO 0',
              CONCAT('CREATE TABLE IF NOT EXISTS ', @month, ' LIKE ', @order_template));
PREPARE make_table FROM @ddl;
EXECUTE make_table;

SET @month = CONCAT('order_', DATE_FORMAT(NOW() + INTERVAL 1 MONTH, '%y%m'));
SET @ddl = IF(@month = @order_template, 'DO 0',
              CONCAT('CREATE TABLE IF NOT EXISTS ', @month, ' LIKE ', @order_template));
PREPARE make_table FROM @ddl;
EXECUTE make_table;
DEALLOCATE PREPARE make_table;
