#!/usr/bin/env python3
"""Writes the Baidu and Midas callback fixtures of this folder, signed with the
test keys below (the same keys the tests configure the channels with).

Run from this folder: python3 sign.py
"""
import base64
import hashlib
import hmac
import json
import urllib.parse

BAIDU_SECRET = "bd-secret-5e2a9c71"
NEWBAIDU_SECRET = "nbd-secret-3f81c0d4"
MIDAS_KEY = "midas-key-9a7d2e10"
MIDAS_HOST = "pay.public.example"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(name, text):
    with open(name, "w", encoding="utf-8") as f:
        f.write(text + "\n")


def query(pairs):
    return urllib.parse.urlencode(pairs, quote_via=urllib.parse.quote)


# Old form: MD5 over appid, orderid, amount, unit, status, paychannel and the secret.
def baidu(name, fields, secret=BAIDU_SECRET, sign=None):
    text = "".join(fields.get(k, "") for k in
                   ("appid", "orderid", "amount", "unit", "status", "paychannel"))
    pairs = list(fields.items())
    pairs.append(("sign", sign if sign is not None else md5(text + secret)))
    write(name + ".query", query(pairs))


def old(**over):
    f = {"appid": "1001", "orderid": "BD20261221000001", "amount": "600", "unit": "fen",
         "status": "success", "paychannel": "alipay", "cpdefinepart": "2612211234567001"}
    f.update(over)
    return {k: v for k, v in f.items() if v is not None}


baidu("old_fen", old())
baidu("old_yuan", old(amount="6", unit="yuan"))
baidu("old_yuan_decimal", old(amount="6.00", unit="yuan"))
baidu("old_no_paychannel", old(paychannel=None))
baidu("old_status_fail", old(status="fail"))
baidu("old_bad_sign", old(), secret="another-secret")
good = md5("1001BD20261221000001600fensuccessalipay" + BAIDU_SECRET)
baidu("old_upper_sign", old(), sign=good.upper())
# Re-cut copies of a genuine notice: the signed values run together, so a digit
# can move between neighbours without changing the signature.
baidu("old_shift_zero", old(orderid="BD2026122100000", amount="0600"))  # genuine: ...0000 + 600
baidu("old_shift_up", old(orderid="BD2026122100000", amount="1600"))    # genuine: ...0001 + 600
baidu("old_shift_appid", old(appid="100", orderid="1BD20261221000001"))
# Amounts in each unit.
for tag, amount, unit in [("fen_1", "1", "fen"), ("fen_64800", "64800", "fen"),
                          ("fen_1e9", "1e9", "fen"), ("fen_abc", "abc", "fen"),
                          ("fen_minus", "-6", "fen"), ("fen_650_decimal", "6.5", "fen"),
                          ("fen_huge", "4294967296", "fen"),
                          ("yuan_001", "0.01", "yuan"), ("yuan_650", "6.5", "yuan"),
                          ("yuan_648", "648", "yuan"), ("yuan_1e9", "1e9", "yuan"),
                          ("yuan_minus", "-6", "yuan"), ("yuan_abc", "abc", "yuan")]:
    baidu("old_amount_" + tag, old(amount=amount, unit=unit))


# New form: POST form; MD5 over AppID, OrderSerial, CooperatorOrderSerial,
# Content and the secret; the answer is signed over AppID, ResultCode, secret.
def newbaidu(name, order, money, status=1, appid="1001", secret=NEWBAIDU_SECRET,
             content=None, code=1, msg="success", answer_appid=None, sign_appid=None):
    if content is None:
        body = {"UID": 77, "MerchandiseName": "60 gems", "OrderMoney": money,
                "StartDateTime": "2026-12-21 10:00:00", "BankDateTime": "2026-12-21 10:00:05",
                "OrderStatus": status, "StatusMsg": "ok", "ExtInfo": "", "VoucherMoney": 0}
        content = base64.b64encode(json.dumps(body, ensure_ascii=False).encode()).decode()
    serial = "NB" + order
    sign = md5((sign_appid or appid) + serial + order + content + secret)
    write(name + ".form", urllib.parse.urlencode(
        [("AppID", appid), ("OrderSerial", serial), ("CooperatorOrderSerial", order),
         ("Content", content), ("Sign", sign)]))
    aid = answer_appid if answer_appid is not None else appid
    rsp = {"AppID": int(aid), "ResultCode": code, "ResultMsg": msg,
           "Sign": md5(aid + str(code) + NEWBAIDU_SECRET), "Content": ""}
    write(name + ".answer", json.dumps(rsp, separators=(",", ":")))


newbaidu("new_029", "2612211234567029", "0.29")
newbaidu("new_600", "2612211234567600", "6.00")
newbaidu("new_601", "2612211234567600", "6.01", code=91, msg="money check err")
newbaidu("new_status_2", "2612211234567600", "6.00", status=2, secret="another-secret",
         code=91, msg="order status not 1")
newbaidu("new_bad_sign", "2612211234567600", "6.00", secret="another-secret", code=91,
         msg="sign err")
newbaidu("new_not_found", "2612211234567999", "6.00", code=91, msg="order not find")
newbaidu("new_appid_text", "2612211234567600", "6.00", appid="x1001", answer_appid="0",
         sign_appid="0")
newbaidu("new_not_base64", "2612211234567600", "6.00", content="not*base64", code=91,
         msg="order status not 1")
newbaidu("new_not_json", "2612211234567600", "6.00",
         content=base64.b64encode(b"[1,").decode(), code=91, msg="order status not 1")


# Midas: HMAC-SHA1 under key + "&" over method, escaped path and escaped
# parameter text. A fixture is four lines: method, Host, path, query.
def convert(value):
    out = ""
    for b in value.encode():
        c = chr(b)
        if (c.isascii() and c.isalnum()) or c in "!*()":
            out += c
        else:
            out += "%%%02X" % b
    return out


def midas(name, params, method="GET", host="10.0.0.5", path="/callback/midas/1001",
          signed_path=None, key=MIDAS_KEY):
    text = "&".join(k + "=" + convert(v) for k, v in sorted(params.items()))
    src = "&".join([method, urllib.parse.quote_plus(signed_path or path, safe=""),
                    urllib.parse.quote_plus(text, safe="")])
    sig = base64.b64encode(hmac.new((key + "&").encode(), src.encode(), "sha1").digest()).decode()
    pairs = list(params.items()) + [("sig", sig)]
    write(name + ".midas", "\n".join([method, host, path, query(pairs)]))


def paid(**over):
    p = {"openid": "A1B2C3", "appid": "1450000001", "ts": "1766311200", "billno": "BILL-0001",
         "amt": "600", "appmeta": "2612211234567001|ios*wechat", "payitem": "123*60*1",
         "zoneid": "1"}
    p.update(over)
    return {k: v for k, v in p.items() if v is not None}


midas("midas_good", paid())
midas("midas_blank", paid(zoneid="a b"))
midas("midas_marks", paid(zoneid="-_.~!*()"))
midas("midas_chinese", paid(zoneid="中"))
midas("midas_empty_value", paid(zoneid=""))
midas("midas_post", paid(), method="POST")
midas("midas_ysdk_public", paid(), host=MIDAS_HOST, path="/callback/ysdk/1001",
      signed_path="/callback/ysdk1/1001")
midas("midas_ysdk_other", paid(), path="/callback/ysdk/1001")
midas("midas_bad_sign", paid(), key="another-key")
# Signed for one order, sent for another.
src = dict(paid())
other = dict(src, appmeta="2612219999999999|ios*wechat")
text = "&".join(k + "=" + convert(v) for k, v in sorted(src.items()))
sig = base64.b64encode(hmac.new((MIDAS_KEY + "&").encode(), "&".join(
    ["GET", urllib.parse.quote_plus("/callback/midas/1001", safe=""),
     urllib.parse.quote_plus(text, safe="")]).encode(), "sha1").digest()).decode()
write("midas_other_order.midas", "\n".join(["GET", "10.0.0.5", "/callback/midas/1001",
                                            query(list(other.items()) + [("sig", sig)])]))
midas("midas_no_amt", paid(amt=None))
midas("midas_no_appmeta", paid(appmeta=None))
midas("midas_appmeta_single", paid(appmeta="2612211234567001"))
midas("midas_payitem_two", paid(payitem="123*60"))
for tag, item in [("twice", "i1*60*2"), ("none", "i1*60*0"), ("price_text", "i1*x*2"),
                  ("minus", "i1*-60*1"), ("huge", "i1*429496730*1"), ("max", "i1*429496729*1")]:
    midas("midas_payitem_" + tag, paid(payitem=item))
