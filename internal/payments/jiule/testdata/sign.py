#!/usr/bin/env python3
"""Writes the signed callback fixtures of the JiuLe and LeHai tests.

The keys are made for the tests only. Run from this folder.
"""
import hashlib
import json
import urllib.parse

JIULE_KEY = "jl-test-key-4b1d9e"
LEHAI_SECRET = "lh-test-secret-7c20aa"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def jiule(name, fields, key=JIULE_KEY, with_key=True, tamper=None):
    signed = dict(fields)
    if with_key:
        signed["appkey"] = key
    text = "&".join(f"{k}={signed[k]}" for k in sorted(signed))
    sent = dict(fields)
    sent["sign"] = md5(text)
    if tamper:
        sent.update(tamper)
    with open(name, "w") as f:
        f.write(urllib.parse.urlencode(list(sent.items())) + "\n")


def lehai(name, app_key, order_no, custom, secret=LEHAI_SECRET, money="19"):
    """money None: the platform's own shape, appKey, orderNo, custom, stime, sign."""
    stime = "1766361600"
    sign = md5(app_key + order_no + custom + secret + stime)
    body = {"appKey": app_key, "orderNo": order_no, "custom": custom, "stime": stime, "sign": sign}
    # A paid amount in yuan that some notices may add (not signed).
    if money is not None:
        body["money"] = money
    with open(name, "w") as f:
        f.write(json.dumps(body) + "\n")


paid = {
    "uid": "88001",
    "third_orderid": "2612211234567001",
    "amount": "600",
    "orderid": "YL90001",
    "status": "1",
    "ext": "",
}
jiule("jiule_good.form", paid)
jiule("jiule_bad_sign.form", paid, tamper={"amount": "6"})
jiule("jiule_no_appkey.form", paid, with_key=False)
jiule("jiule_other_key.form", paid, key="another-key")
jiule("jiule_unpaid.form", dict(paid, status="0"))
# The notice as the platform sends it: no status; and one for a second order.
bare = {k: v for k, v in paid.items() if k != "status"}
jiule("jiule_no_status.form", bare)
jiule("jiule_second.form", dict(bare, third_orderid="2612211234567002", orderid="YL90002"))

lehai("lehai_good.json", "lh-app-1", "LH0001", "2612211234567001|1900")
lehai("lehai_two_bars.json", "lh-app-1", "LH0002", "2612211234567001|1900|extra")
lehai("lehai_no_bar.json", "lh-app-1", "LH0003", "2612211234567001")
lehai("lehai_other_appkey.json", "lh-app-2", "LH0004", "2612211234567001|1900")
lehai("lehai_bad_sign.json", "lh-app-1", "LH0005", "2612211234567001|1900", secret="wrong")
lehai("lehai_paid_less.json", "lh-app-1", "LH0006", "2612211234567001|1900", money="9")
lehai("lehai_no_money.json", "lh-app-1", "LH0007", "2612211234567001|1900", money=None)
lehai("lehai_money_number.json", "lh-app-1", "LH0008", "2612211234567001|1900", money=19)
lehai("lehai_money_text.json", "lh-app-1", "LH0009", "2612211234567001|1900", money="nineteen")
lehai("lehai_money_decimal.json", "lh-app-1", "LH0010", "2612211234567001|1900", money="19.00")
lehai("lehai_second.json", "lh-app-1", "LH0011", "2612211234567002|1900", money=None)
