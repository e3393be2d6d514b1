#!/usr/bin/env python3
# Writes the signed callback fixtures of the Oppo, Meizu and Qihu 360 channel
# tests. Run once by hand from this folder: python3 sign.py. Keys are test keys
# made here (oppo_private.pem, a test key, is kept so that a rerun signs alike).
#
# Oppo (*.form, the POST body): notifyId, partnerOrder, productName,
# productDesc, price, count and attach as "notifyId=..&partnerOrder=..&..",
# absent ones empty; RSA PKCS#1 v1.5 over SHA-1, standard Base64.
# Meizu (*.form): every field but sign and sign_type in ascending name order as
# name=value joined by '&', then ':' and the app secret; lower-case hex MD5.
# Qihu (*.query, the query string): the values of every field but sign and
# sign_return in ascending name order, each followed by '#', then the app
# secret; lower-case hex MD5.
import base64
import hashlib
from urllib.parse import quote

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

MEIZU_SECRET = "mz-3b8e41c07a9d25f6"
QIHU_SECRET = "qh-9d02e6b471c58a3f"


def write(name, items):
    with open(name, "w") as f:
        f.write("&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in items) + "\n")


def spoil(sig):
    """A hex signature with its last digit changed."""
    return sig[:-1] + ("1" if sig[-1] == "0" else "0")


# Oppo
import os
if not os.path.exists("oppo_private.pem"):
    with open("oppo_private.pem", "wb") as f:
        f.write(rsa.generate_private_key(public_exponent=65537, key_size=1024).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
with open("oppo_private.pem", "rb") as f:
    oppo_key = serialization.load_pem_private_key(f.read(), None)
other_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
der = oppo_key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
with open("oppo_public.key", "w") as f:
    f.write(base64.b64encode(der).decode() + "\n")

OPPO_ORDER = ["notifyId", "partnerOrder", "productName", "productDesc", "price", "count", "attach"]


def oppo_sign(fields, key=oppo_key):
    text = "&".join(f"{k}={fields.get(k, '')}" for k in OPPO_ORDER)
    sig = key.sign(text.encode(), padding.PKCS1v15(), hashes.SHA1())
    return base64.b64encode(sig).decode()


oppo = {"notifyId": "GC20261221224501000123", "partnerOrder": "2612211234567001",
        "productName": "60 宝石", "productDesc": "60 gems + a=b bonus", "price": "600",
        "count": "1", "attach": "role:100010"}
write("oppo_good.form", list(oppo.items()) + [("sign", oppo_sign(oppo))])
no_attach = {k: v for k, v in oppo.items() if k != "attach"}
write("oppo_no_attach.form", list(no_attach.items()) + [("sign", oppo_sign(no_attach))])
# Fields outside the sign text, one saying the payment failed, change nothing.
write("oppo_extra.form", [("userId", "u-100010"), ("payStatus", "FAIL")] + list(oppo.items()) +
      [("sign", oppo_sign(oppo)), ("ext", "x")])
write("oppo_bad_sign.form", list(oppo.items()) + [("sign", oppo_sign(dict(oppo, price="1")))])
# Signed for one order, sent for another.
write("oppo_other_order.form", list(dict(oppo, partnerOrder="2612219999999999").items()) + [("sign", oppo_sign(oppo))])
write("oppo_other_key.form", list(oppo.items()) + [("sign", oppo_sign(oppo, other_key))])
write("oppo_not_base64.form", list(oppo.items()) + [("sign", "not*base64!")])
write("oppo_no_sign.form", list(oppo.items()))
# A product named with "&" and a player's attach holding pairs: plain text.
gems = dict(oppo, productName="Gold & Gems", productDesc="Gold & Gems",
            attach="role=100010&server=3")
write("oppo_gold_gems.form", list(gems.items()) + [("sign", oppo_sign(gems))])
# A player-chosen description carrying a second price: paid 1 fen, the text
# can be cut again into a price of 60000.
cut = dict(oppo, productDesc="x&price=60000&count=1&attach=", price="1")
write("oppo_ambiguous.form", list(cut.items()) + [("sign", oppo_sign(cut))])
# That text cut again, under the same signature.
recut = dict(oppo, productDesc="x", price="60000", attach="&price=1&count=1&attach=role:100010")
write("oppo_recut.form", list(recut.items()) + [("sign", oppo_sign(cut))])
# The same from the attach field, the last one.
late = dict(oppo, price="1", attach="x&price=60000&count=1&attach=y")
write("oppo_recut_attach.form", list(late.items()) + [("sign", oppo_sign(late))])
for tag, price in [("1", "1"), ("64800", "64800"), ("1e9", "1e9"), ("abc", "abc"),
                   ("minus", "-6"), ("decimal", "6.5"), ("huge", "4294967296")]:
    paid = dict(oppo, price=price)
    write("oppo_amount_" + tag + ".form", list(paid.items()) + [("sign", oppo_sign(paid))])


# Meizu
def meizu_sign(items):
    pairs = sorted((k, v) for k, v in items if k not in ("sign", "sign_type"))
    text = "&".join(f"{k}={v}" for k, v in pairs) + ":" + MEIZU_SECRET
    return hashlib.md5(text.encode()).hexdigest()


def meizu_paid(total="6.00", status="3"):
    return [("notify_time", "2026-12-21 22:47:03"), ("notify_id", "mzn20261221000001"),
            ("order_id", "MZ20261221224703000001"), ("app_id", "3200001"), ("uid", "88001"),
            ("partner_id", "5500001"), ("cp_order_id", "2612211234567002"),
            ("product_id", "gems60"), ("product_unit", ""), ("buy_amount", "1"),
            ("product_per_price", total), ("total_price", total), ("trade_status", status),
            ("create_time", "1797893223000"), ("pay_time", "1797893223500"),
            ("pay_type", "0"), ("user_info", "")]


def meizu(name, items, sig=None):
    write(name, items + [("sign", sig or meizu_sign(items)), ("sign_type", "md5")])


meizu("meizu_good.form", meizu_paid())
meizu("meizu_whole.form", meizu_paid("6"))
meizu("meizu_fraction.form", meizu_paid("6.80"))
meizu("meizu_half.form", meizu_paid("0.50"))
meizu("meizu_not_number.form", meizu_paid("six"))
meizu("meizu_infinite.form", meizu_paid("inf"))
for tag, total in [("cent", "0.01"), ("648", "648"), ("1e9", "1e9"), ("minus", "-6")]:
    meizu("meizu_amount_" + tag + ".form", meizu_paid(total))
# A player's user_info holding "&": in the sorted text a pair cut out of it
# could only add a name the notice lacks, so it is plain text.
meizu("meizu_ambiguous.form",
      [(k, "x&total_price=0.01" if k == "user_info" else v) for k, v in meizu_paid()])
meizu("meizu_huge.form", meizu_paid("1e30"))
meizu("meizu_status2.form", meizu_paid(status="2"))
meizu("meizu_bad_sign.form", meizu_paid(), spoil(meizu_sign(meizu_paid())))
meizu("meizu_other_order.form", [(k, "2612219999999999" if k == "cp_order_id" else v) for k, v in meizu_paid()],
      meizu_sign(meizu_paid()))
meizu("meizu_upper_sign.form", meizu_paid(), meizu_sign(meizu_paid()).upper())
# Nothing but the signature: the pairs part is empty.
meizu("meizu_only_sign.form", [])
# Two fields, one empty: signed as "a=&b=2:" and the secret.
meizu("meizu_empty_value.form", [("b", "2"), ("a", "")])


# Qihu 360
def qihu_sign(items):
    values = "".join(v + "#" for _, v in sorted(items) if _ not in ("sign", "sign_return"))
    return hashlib.md5((values + QIHU_SECRET).encode()).hexdigest()


def qihu_paid(flag="success", **over):
    # Not in name order: the values are signed in name order all the same.
    return [("order_id", "1612211234567890123"), ("app_key", "qk-5f0a"), ("amount", "600"),
            ("product_id", "gems60"), ("app_uid", "100010"), ("app_ext1", ""),
            ("user_id", "360001"), ("gateway_flag", flag), ("sign_type", "md5"),
            ("app_order_id", "2612211234567003")] if not over else [
        (k, over.get(k, v)) for k, v in qihu_paid(flag)]


def qihu(name, items, sig=None):
    write(name, items + [("sign_return", "e3b0c44298fc1c14"), ("sign", sig or qihu_sign(items))])


qihu("qihu_good.query", qihu_paid())
qihu("qihu_gateway_failed.query", qihu_paid("failed"))
qihu("qihu_bad_sign.query", qihu_paid(), spoil(qihu_sign(qihu_paid())))
qihu("qihu_other_order.query", qihu_paid(app_order_id="2612219999999999"), qihu_sign(qihu_paid()))
qihu("qihu_upper_sign.query", qihu_paid(), qihu_sign(qihu_paid()).upper())
# Signed over the values in the order they are sent, not in name order.
qihu("qihu_sent_order.query", qihu_paid(),
     hashlib.md5(("".join(v + "#" for _, v in qihu_paid()) + QIHU_SECRET).encode()).hexdigest())
# The player's extension field is the game's own: an order number, a server id.
qihu("qihu_ext_same.query", qihu_paid(app_ext1="2612211234567003"))
qihu("qihu_ext_other.query", qihu_paid(app_ext1="2612219999999999"))
qihu("qihu_ext_server.query", qihu_paid(app_ext1="s10086"))
# A field the platform adds later.
qihu("qihu_added_field.query", qihu_paid() + [("pay_channel", "wx")])
# The values of a genuine callback (extension field set to another order)
# re-cut under other names, so that app_order_id takes the extension's value:
# the values keep their sorted order, so the signature still holds.
genuine = sorted(qihu_paid(app_ext1="2612219999999999"))
names = ["amount", "app_order_id", "app_order_id0", "app_order_id1", "app_order_id2",
         "app_order_id3", "app_order_id4", "app_order_id5", "app_order_id6", "app_order_id7"]
qihu("qihu_renamed.query", [(n, v) for n, (_, v) in zip(names, genuine)],
     qihu_sign(genuine))
# A value holding "#" moves the boundary between values.
qihu("qihu_hash.query", qihu_paid(product_id="gems#60"))
for tag, amount in [("1", "1"), ("64800", "64800"), ("1e9", "1e9"), ("abc", "abc"),
                    ("minus", "-6"), ("decimal", "6.5")]:
    qihu("qihu_amount_" + tag + ".query", qihu_paid(amount=amount))
