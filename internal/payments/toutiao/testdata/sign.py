#!/usr/bin/env python3
# Writes the keys and signed callback fixtures of the partner channel tests.
# Run once by hand from this folder: python3 sign.py. Every key is a test key
# made here for these fixtures.
#
# *.form files are URL-encoded POST bodies.
# toutiao_*: RSA-SHA1 (Base64) with the platform key over notify_id,
#   notify_type, notify_time, way, client_id, out_trade_no in this order, empty
#   ones left out, as name=value joined by '&'.
# douyin_*: Base64 HMAC-SHA1 under DOUYIN_SECRET over every field but sign in
#   ascending name order as name=value joined by '&', empty values kept.
# oppo_*: RSA-SHA256 (Base64) with the Oppo key over every field but sign and
#   userId in ascending name order as name=value joined by '&'.
# baidu_*: RSA-SHA1 (Base64) with the Baidu key over every field but rsaSign in
#   ascending name order as name=value joined by '&'.
# baidu_unify.sig: the service key's RSA-SHA1 signature of the client fields
#   of a 600-fen order (deterministic, PKCS#1 v1.5).
import base64
from urllib.parse import quote

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

DOUYIN_SECRET = "dy-secret-5e0c7a19b2d4"


def new_key(bits, name):
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    pub = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(name + ".pub", "w") as f:
        f.write(base64.b64encode(pub).decode() + "\n")
    return key


def rsa_sign(key, text, hash_):
    return base64.b64encode(key.sign(text.encode(), padding.PKCS1v15(), hash_)).decode()


def spoil(sig):
    """The signature with one character changed."""
    return sig[:10] + ("A" if sig[10] != "A" else "B") + sig[11:]


def write_form(name, pairs):
    with open(name, "w") as f:
        f.write("&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in pairs) + "\n")


def joined(pairs):
    return "&".join(f"{k}={v}" for k, v in pairs)


# Toutiao
TT_FIELDS = ["notify_id", "notify_type", "notify_time", "way", "client_id", "out_trade_no"]
tt_key = new_key(1024, "toutiao_platform")


def tt_text(pairs):
    d = dict(pairs)
    return joined((k, d[k]) for k in TT_FIELDS if d.get(k))


def tt_form(name, pairs, sig=None):
    s = sig if sig is not None else rsa_sign(tt_key, tt_text(pairs), hashes.SHA1())
    write_form(name, list(pairs) + [("tt_sign", s), ("tt_sign_type", "RSA")])


tt_paid = [("notify_id", "77b0c2f0a1"), ("notify_type", "trade_status_sync"),
           ("notify_time", "2026-12-21 22:45:01"), ("way", "2"), ("client_id", "tt8a2c1d"),
           ("out_trade_no", "2612211234567001"), ("total_fee", "600"),
           ("trade_no", "TT20261221000042"), ("trade_status", "TRADE_SUCCESS")]
tt_form("toutiao_good.form", tt_paid)
tt_form("toutiao_closed.form",
        [(k, "TRADE_CLOSED" if k == "trade_status" else v) for k, v in tt_paid])
tt_form("toutiao_no_status.form", [p for p in tt_paid if p[0] != "trade_status"])
tt_form("toutiao_yuan.form", [(k, "6.00" if k == "total_fee" else v) for k, v in tt_paid])
tt_form("toutiao_bad_sign.form", tt_paid, spoil(rsa_sign(tt_key, tt_text(tt_paid), hashes.SHA1())))
# Signed over every field, as a forger who guesses the scheme would.
tt_form("toutiao_all_fields.form", tt_paid,
        rsa_sign(tt_key, joined(sorted(tt_paid)), hashes.SHA1()))
# notify_id, way and out_trade_no signed; the empty notify_type is left out.
tt_form("toutiao_partial.form",
        [("notify_id", "A"), ("notify_type", ""), ("way", "B"), ("out_trade_no", "C")])
tt_form("toutiao_no_amount.form", [p for p in tt_paid if p[0] not in ("total_fee", "trade_no")])
tt_form("toutiao_nothing_signed.form", [("notify_type", ""), ("total_fee", "600")])
tt_form("toutiao_not_base64.form", tt_paid, "not*base64!")
# A genuine notice of a 1-fen trade, and the same with total_fee rewritten to
# 648 yuan (total_fee is not signed, so the signature still holds).
tt_cheap = [(k, "1" if k == "total_fee" else v) for k, v in tt_paid]
tt_form("toutiao_1fen.form", tt_cheap)
tt_form("toutiao_fee_rewritten.form", [(k, "64800" if k == "total_fee" else v) for k, v in tt_paid],
        rsa_sign(tt_key, tt_text(tt_cheap), hashes.SHA1()))
# A genuine notice of another app (its own client_id, signed with the same key).
tt_form("toutiao_other_client.form",
        [(k, "tt5e9b07" if k == "client_id" else v) for k, v in tt_paid])

# Douyin


def dy_sign(pairs):
    h = hmac.HMAC(DOUYIN_SECRET.encode(), hashes.SHA1())
    h.update(joined(sorted(pairs)).encode())
    return h.finalize()


def dy_form(name, pairs, sig=None):
    s = sig if sig is not None else base64.b64encode(dy_sign(pairs)).decode()
    write_form(name, [("sign", s)] + list(pairs))


dy_paid = [("cp_order_id", "26121234567"), ("log_id", "DY9900112233"), ("amount", "600"),
           ("app_id", "1001"), ("status", "2"), ("extra", "")]
dy_form("douyin_good.form", dy_paid)
dy_form("douyin_yuan.form", [(k, "6.00" if k == "amount" else v) for k, v in dy_paid])
dy_form("douyin_status3.form", [(k, "3" if k == "status" else v) for k, v in dy_paid])
dy_form("douyin_no_status.form", [p for p in dy_paid if p[0] != "status"])
dy_form("douyin_bad_sign.form", dy_paid, spoil(base64.b64encode(dy_sign(dy_paid)).decode()))
dy_form("douyin_hex.form", dy_paid, dy_sign(dy_paid).hex())
h = hmac.HMAC(DOUYIN_SECRET.encode(), hashes.SHA1())
h.update(joined(dy_paid).encode())
dy_form("douyin_unsorted.form", dy_paid, base64.b64encode(h.finalize()).decode())
# Signed without the empty field.
dy_form("douyin_without_empty.form", dy_paid,
        base64.b64encode(dy_sign([p for p in dy_paid if p[1]])).decode())

# Oppo mini-game notifications
oppo_key = new_key(2048, "oppo_platform")


def oppo_form(name, pairs, sig=None, user=True):
    signed = [p for p in pairs if p[0] != "userId"]
    s = sig if sig is not None else rsa_sign(oppo_key, joined(sorted(signed)), hashes.SHA256())
    extra = [("userId", "u-1001")] if user else []
    write_form(name, list(pairs) + extra + [("sign", s)])


oppo_paid = [("notifyId", "GC202612210001"), ("partnerOrder", "2612211234567001"),
             ("productName", "60 gems"), ("productDesc", "60 gems"), ("price", "600"),
             ("count", "1"), ("attach", ""), ("payResult", "OK")]
oppo_form("oppo_good.form", oppo_paid)
oppo_form("oppo_no_user.form", oppo_paid, user=False)
oppo_form("oppo_lower_ok.form", [(k, "ok" if k == "payResult" else v) for k, v in oppo_paid])
oppo_form("oppo_bad_sign.form", oppo_paid,
          spoil(rsa_sign(oppo_key, joined(sorted(oppo_paid)), hashes.SHA256())))
# Signed with SHA-1 instead of SHA-256.
oppo_form("oppo_sha1.form", oppo_paid, rsa_sign(oppo_key, joined(sorted(oppo_paid)), hashes.SHA1()))

# Baidu mini-game notifications
baidu_key = new_key(2048, "baidu_platform")


def baidu_form(name, pairs, sig=None):
    s = sig if sig is not None else rsa_sign(baidu_key, joined(sorted(pairs)), hashes.SHA1())
    write_form(name, list(pairs) + [("rsaSign", s)])


baidu_paid = [("userId", "3001"), ("orderId", "BD8800776655"), ("unitPrice", "600"),
              ("count", "1"), ("totalMoney", "600"), ("tpOrderId", "26121234567"),
              ("dealId", "470193086"), ("payTime", "1766357101"), ("status", "2")]
baidu_form("baidu_good.form", baidu_paid)
baidu_form("baidu_status1.form", [(k, "1" if k == "status" else v) for k, v in baidu_paid])
baidu_form("baidu_bad_sign.form", baidu_paid,
           spoil(rsa_sign(baidu_key, joined(sorted(baidu_paid)), hashes.SHA1())))

# The service's own key, with which Oppo pre-orders and Baidu client fields are signed.
service_key = new_key(2048, "service")
with open("service.pkcs8", "w") as f:
    f.write(base64.b64encode(service_key.private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())).decode() + "\n")
with open("baidu_unify.sig", "w") as f:
    f.write(rsa_sign(service_key,
                     "appKey=MMUk0TGj&dealId=470193086&totalAmount=600&tpOrderId=26121234567",
                     hashes.SHA1()) + "\n")
