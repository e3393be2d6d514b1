#!/usr/bin/env python3
# Writes the signed callback fixtures of the KaYou, LaiYouXi, LeTu and XiMi
# channel tests. Run once by hand from this folder: python3 sign.py. Keys are
# test keys made here; only public halves are kept.
#
# KaYou (*.form): the values of every field but sign in ascending byte order of
# the names, joined with nothing; upper-case hex MD5.
# LaiYouXi (*.form): apkid, appid, goodsid, openid, orderid, pay_time, payid,
# val (absent ones empty), then the app secret; upper-case hex MD5.
# LeTu (*.query): "out_trade_no=..&total_fee=..&key=" + secret; upper-case MD5.
# XiMi (*.form): sign is the JSON encrypted with the private key in blocks of
# 117 bytes under PKCS#1 v1.5 type-1 padding, in lower-case hexadecimal.
import hashlib
import json
from urllib.parse import quote

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

LYX_SECRET = "lyx-5c1e9a7b30d2f846"
LETU_SECRET = "letu-8f26b0d9e4a1c735"


def md5u(text):
    return hashlib.md5(text.encode()).hexdigest().upper()


def write(name, items):
    with open(name, "w") as f:
        f.write("&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in items) + "\n")


def spoil(sig):
    return sig[:-1] + ("1" if sig[-1] == "0" else "0")


# KaYou
kayou = {"orderid": "2612211234567020", "orderNumber": "KY0001", "val": "600",
         "uid": "u-100010", "time": "1766357100", "ext": "a=b&c"}


def kayou_sign(fields):
    return md5u("".join(fields[k] for k in sorted(fields, key=lambda s: s.encode())))


write("kayou_good.form", list(kayou.items()) + [("sign", kayou_sign(kayou))])
write("kayou_bad_sign.form", list(kayou.items()) + [("sign", spoil(kayou_sign(kayou)))])
write("kayou_lower_sign.form", list(kayou.items()) + [("sign", kayou_sign(kayou).lower())])
write("kayou_no_sign.form", list(kayou.items()))
write("kayou_empty_sign.form", list(kayou.items()) + [("sign", "")])
# Values in the order of the names, not as posted; name case counts (orderNumber < orderid).
plain = "".join(kayou[k] for k in kayou)
write("kayou_posted_order.form", list(kayou.items()) + [("sign", md5u(plain))])
# Notices without the platform's orderNumber, for two orders.
for name, no in (("kayou_no_number.form", "2612211234567021"),
                 ("kayou_no_number_2.form", "2612211234567022")):
    bare = {k: v for k, v in kayou.items() if k != "orderNumber"}
    bare["orderid"] = no
    write(name, list(bare.items()) + [("sign", kayou_sign(bare))])
# Genuinely signed, but the amount is not whole fen.
kayou_yuan = {**kayou, "val": "6.00"}
write("kayou_val_yuan.form", list(kayou_yuan.items()) + [("sign", kayou_sign(kayou_yuan))])

# LaiYouXi
LYX_ORDER = ["apkid", "appid", "goodsid", "openid", "orderid", "pay_time", "payid", "val"]
lyx = {"orderid": "2612211234567030", "payid": "LY0001", "appid": "lyx-app", "val": "600",
       "openid": "op-100010", "goodsid": "g60", "pay_time": "1766357100", "apkid": "apk1",
       "orderNumber": "LN0001"}


def lyx_sign(fields, secret=LYX_SECRET):
    return md5u("".join(fields.get(k, "") for k in LYX_ORDER) + secret)


def lyx_write(name, fields, sign=None):
    write(name, list(fields.items()) + [("sign", sign if sign is not None else lyx_sign(fields))])


lyx_write("lyx_good.form", lyx)
lyx_write("lyx_empty_apkid.form", {**lyx, "apkid": ""})
lyx_write("lyx_no_apkid.form", {k: v for k, v in lyx.items() if k != "apkid"})
lyx_write("lyx_no_openid.form", {k: v for k, v in lyx.items() if k != "openid"})
lyx_write("lyx_empty_val.form", {**lyx, "val": ""})
lyx_write("lyx_empty_sign.form", lyx, "")
lyx_write("lyx_bad_sign.form", lyx, spoil(lyx_sign(lyx)))
lyx_write("lyx_other_secret.form", lyx, lyx_sign(lyx, "another-secret"))
# The good signature with a digit moved from payid into val ("LY0001"+"600" =
# "LY00016"+"00"): the joined text is the same.
lyx_shifted = {**lyx, "payid": "LY00016", "val": "00"}
lyx_write("lyx_shifted.form", lyx_shifted, lyx_sign(lyx))
# The good signature with the first digit of pay_time moved to the end of
# orderid: the same joined text names another order.
lyx_moved = {**lyx, "orderid": lyx["orderid"] + "1", "pay_time": lyx["pay_time"][1:]}
lyx_write("lyx_moved_order.form", lyx_moved, lyx_sign(lyx))
# Notices without orderNumber, for two orders.
for name, no in (("lyx_no_number.form", "2612211234567031"),
                 ("lyx_no_number_2.form", "2612211234567032")):
    lyx_write(name, {**{k: v for k, v in lyx.items() if k != "orderNumber"}, "orderid": no})

# LeTu


def letu_write(name, no, fee, result, sign=None):
    s = sign if sign is not None else md5u(f"out_trade_no={no}&total_fee={fee}&key={LETU_SECRET}")
    write(name, [("out_trade_no", no), ("total_fee", fee), ("Result", result), ("sign", s)])


letu_write("letu_good.query", "2612211234567040", "19", "1")
letu_write("letu_fraction.query", "2612211234567040", "6.99", "1")
letu_write("letu_not_number.query", "2612211234567040", "six", "1")
letu_write("letu_result0.query", "2612211234567040", "19", "0")
letu_write("letu_bad_sign.query", "2612211234567040", "19", "1", "0" * 32)

# XiMi
key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
other = rsa.generate_private_key(public_exponent=65537, key_size=1024)
der = key.public_key().public_bytes(serialization.Encoding.PEM,
                                    serialization.PublicFormat.SubjectPublicKeyInfo).decode()
with open("ximi_public.pem", "w") as f:
    f.write(der.replace("PUBLIC KEY", "XIMI PLATFORM PUBLIC KEY"))
with open("ec_public.pem", "w") as f:
    f.write(ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode())


def encrypt(data, k=key, block_type=1, pad=True):
    n, d = k.private_numbers().public_numbers.n, k.private_numbers().d
    out = b""
    for i in range(0, max(len(data), 1), 117):
        chunk = data[i:i + 117]
        fill = 128 - 3 - len(chunk)
        if pad:
            m = bytes([0, block_type]) + b"\xff" * fill + b"\x00" + chunk
        else:
            m = bytes([0, block_type]) + b"\xff" * (128 - 2)
        out += pow(int.from_bytes(m, "big"), d, n).to_bytes(128, "big")
    return out.hex()


def ximi_write(name, sign, extra=()):
    write(name, [("appid", "xm-app")] + list(extra) + [("sign", sign)])


order = {"orderid": "2612211234567050", "val": 600, "uid": "u-100010"}
good = encrypt(json.dumps(order).encode())
ximi_write("ximi_good.form", good)
ximi_write("ximi_upper.form", good.upper())
ximi_write("ximi_odd.form", good + "a")
ximi_write("ximi_trailing.form", good + "zz12")
ximi_write("ximi_million.form", encrypt(json.dumps({**order, "val": 1000000}).encode()))
ximi_write("ximi_text_val.form", encrypt(json.dumps({**order, "val": "600"}).encode()))
ximi_write("ximi_no_orderid.form", encrypt(json.dumps({"val": 600}).encode()))
ximi_write("ximi_long.form", encrypt(json.dumps({**order, "note": "x" * 200}).encode()))
ximi_write("ximi_type0.form", encrypt(json.dumps(order).encode(), block_type=0))
ximi_write("ximi_other_key.form", encrypt(json.dumps(order).encode(), k=other))
ximi_write("ximi_no_zero.form", encrypt(b"", pad=False))
ximi_write("ximi_short_block.form", good[:-2])
ximi_write("ximi_not_json.form", encrypt(b"not json"))
ximi_write("ximi_empty_sign.form", "")
write("ximi_no_sign.form", [("appid", "xm-app"), ("data", good)])
ximi_write("ximi_second.form", encrypt(json.dumps({**order, "orderid": "2612211234567051"}).encode()))
# The app id: of the decrypted notice where it names one, else of the form.
ximi_write("ximi_json_app.form", encrypt(json.dumps({**order, "appid": "xm-app"}).encode()))
ximi_write("ximi_json_other_app.form", encrypt(json.dumps({**order, "appid": "xm-other"}).encode()))
write("ximi_form_other_app.form", [("appid", "xm-other"), ("sign", good)])


def two_blocks(order_id, val):
    """A notice whose first block ends just before "val": 1 fen for one order and
    648 yuan for another share the block boundary."""
    head = json.dumps({"orderid": order_id, "uid": ""})[:-2]
    pad = 117 - len(head) - len('", ')
    text = head + "x" * pad + '", ' + f'"val": {val}}}'
    assert text.index('"val"') == 117
    return encrypt(text.encode())


small = two_blocks("2612211234567052", 1)
large = two_blocks("2612211234567053", 64800)
ximi_write("ximi_small.form", small)
ximi_write("ximi_large.form", large)
# The first block of the 1-fen notice and the second of the 648-yuan one.
ximi_write("ximi_spliced.form", small[:256] + large[256:])

# LeTu's own order signature for 1999 fen (19 whole yuan), for the Unify test.
with open("letu_unify_19.sign", "w") as f:
    f.write(md5u(f"out_trade_no=2612211234567040&total_fee=19&key={LETU_SECRET}") + "\n")
