#!/usr/bin/env python3
# Writes the keys and signed callback fixtures of the Samsung and HaiXin channel
# tests. Run once by hand from this folder: python3 sign.py. The keys are made
# here for these tests only.
#
# Samsung callbacks (samsung_*.form: the POST body): transdata, and sign = RSA
# PKCS#1 v1.5 over the MD5 digest of transdata, standard Base64, under
# Samsung's key (samsung_private.pem; the channel gets samsung_public.b64).
# Orders are signed with the merchant key (merchant_private.b64, the channel's
# priKey); the stand-in checks them with merchant_public.pem.
# HaiXin callbacks (haixin_*.form): every field but sign and sign_type in
# ascending order as key=value joined by '&', then the MD5 key directly; the
# lower-case hex MD5 of that.
import base64
import hashlib
import json
import os
from urllib.parse import quote

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HAIXIN_KEY = "hx-5e2b7c91d04a3f68"


def new_key(name):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    pub_der = key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    pub_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(name + "_private.b64", "w") as f:  # the channel's priKey
        f.write(base64.b64encode(der).decode() + "\n")
    with open(name + "_private.pem", "wb") as f:
        f.write(pem)
    with open(name + "_public.b64", "w") as f:
        f.write(base64.b64encode(pub_der).decode() + "\n")
    with open(name + "_public.pem", "wb") as f:
        f.write(pub_pem)
    return key


def load_key(name):
    with open(name + "_private.pem", "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def get_key(name):
    return load_key(name) if os.path.exists(name + "_private.pem") else new_key(name)


get_key("merchant")
samsung = get_key("samsung")


def rsa_md5(text):
    sig = samsung.sign(text.encode(), padding.PKCS1v15(), hashes.MD5())
    return base64.b64encode(sig).decode()


def write_form(name, pairs):
    with open(name, "w") as f:
        f.write("&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in pairs) + "\n")


def paid(**changes):
    data = {"appid": "3000123456", "waresid": 1, "cporderid": "2612211234567005", "price": 6,
            "currency": "RMB", "appuserid": "u100010", "cpprivateinfo": "brovin",
            "transid": "32011612211234567", "transtime": "2026-12-21 22:45:01", "money": 6.5,
            "feetype": 0, "paytype": 401, "result": 0}
    data.update(changes)
    return json.dumps(data, separators=(",", ":"))


def samsung_form(name, transdata, sign=None):
    write_form(name, [("transdata", transdata),
                      ("sign", rsa_md5(transdata) if sign is None else sign),
                      ("signtype", "RSA")])


good = paid()
samsung_form("samsung_good.form", good)
# Signed over other text.
samsung_form("samsung_bad_sign.form", good, rsa_md5(paid(money=600)))
samsung_form("samsung_other_order.form", paid(cporderid="2612219999999999"), rsa_md5(good))
samsung_form("samsung_result_one.form", paid(result=1))
samsung_form("samsung_result_text.form", paid(result="0", money="6"))
samsung_form("samsung_money_text.form", paid(money="six"))
samsung_form("samsung_money_big.form", paid(money=1000000))
samsung_form("samsung_not_json.form", "not json")
samsung_form("samsung_money_cent.form", paid(money=0.01))
samsung_form("samsung_money_648.form", paid(money=648))
samsung_form("samsung_money_exp.form", paid().replace('"money":6.5', '"money":1e9'))
samsung_form("samsung_money_minus.form", paid(money=-6))
samsung_form("samsung_bad_base64.form", good, "not*base64")


def haixin_sign(pairs, key=HAIXIN_KEY):
    text = "&".join(f"{k}={v}" for k, v in sorted(pairs) if k not in ("sign", "sign_type"))
    return hashlib.md5((text + key).encode()).hexdigest()


def haixin_paid(status="TRADE_SUCCESS", fee="6.50"):
    return [("out_trade_no", "2612211234567006"), ("platform_trade_no", "HX20261221000042"),
            ("total_fee", fee), ("trade_status", status), ("buyer_email", ""),
            ("notify_time", "2026-12-21 22:45:01")]


def haixin_form(name, pairs, sign=None, extra=()):
    write_form(name, list(pairs) + [("sign_type", "MD5"),
                                    ("sign", haixin_sign(pairs) if sign is None else sign)]
               + list(extra))


hx = haixin_paid()
haixin_form("haixin_good.form", hx)
haixin_form("haixin_bad_sign.form", hx, haixin_sign(hx, "another-key"))
haixin_form("haixin_other_order.form", [(k, "2612219999999999" if k == "out_trade_no" else v) for k, v in hx],
            haixin_sign(hx))
haixin_form("haixin_upper_sign.form", hx, haixin_sign(hx).upper())
haixin_form("haixin_unpaid.form", haixin_paid("WAIT_BUYER_PAY"))
haixin_form("haixin_fee_text.form", haixin_paid(fee="six"))
haixin_form("haixin_fee_whole.form", haixin_paid(fee="6.00"))
for tag, fee in [("cent", "0.01"), ("648", "648"), ("1e9", "1e9"), ("minus", "-6")]:
    haixin_form("haixin_fee_" + tag + ".form", haixin_paid(fee=fee))
# A value holding "&": the text could be re-cut.
haixin_form("haixin_ambiguous.form",
            [(k, "x&total_fee=0.01" if k == "notify_time" else v) for k, v in haixin_paid()])
# Only the signature: nothing to sign.
write_form("haixin_only_sign.form", [("sign", hashlib.md5(HAIXIN_KEY.encode()).hexdigest())])
# A repeated key: the first value is the one signed and used.
haixin_form("haixin_repeated.form", hx, extra=[("out_trade_no", "2612219999999999"),
                                               ("total_fee", "600")])
