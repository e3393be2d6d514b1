#!/usr/bin/env python3
# Writes the keys and the signed notification fixtures of the Alipay channel
# tests. Run once by hand from this folder: python3 sign.py. Keys are test keys
# made for these fixtures; existing ones are kept. A notification is signed
# over every parameter but sign and sign_type whose value is non-empty, in
# ascending name order, as name=value joined by '&': RSA PKCS#1 v1.5 over
# SHA-256, standard Base64.
import base64
import os
from urllib.parse import urlencode

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa


def body_of(pem):
    return "".join(l for l in pem.decode().splitlines() if not l.startswith("-----"))


def keypair(name):
    if not os.path.exists(name + "_private.pem"):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = key.private_bytes(serialization.Encoding.PEM,
                                serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
        with open(name + "_private.pem", "wb") as f:
            f.write(pem)
    with open(name + "_private.pem", "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(name + "_private.b64", "w") as f:  # PKCS#1 body, no armour
        f.write(body_of(key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.TraditionalOpenSSL,
                                          serialization.NoEncryption())) + "\n")
    with open(name + "_public.b64", "w") as f:  # SubjectPublicKeyInfo body, no armour
        f.write(body_of(pub) + "\n")
    return key


provider = keypair("provider")  # signs notifications
merchant = keypair("merchant")  # signs orders

if not os.path.exists("ec_public.b64"):
    ec_pub = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    with open("ec_public.b64", "w") as f:
        f.write(body_of(ec_pub) + "\n")


def sign(pairs, key=provider):
    first = {}
    for k, v in pairs:
        first.setdefault(k, v)
    text = "&".join(f"{k}={v}" for k, v in sorted(first.items())
                    if k not in ("sign", "sign_type") and v != "")
    return base64.b64encode(key.sign(text.encode(), padding.PKCS1v15(), hashes.SHA256())).decode()


def write(name, pairs):
    with open(name, "w") as f:
        f.write(urlencode(pairs) + "\n")


def notice(status="TRADE_SUCCESS", total="19.99", extra=(), subject="60 宝石 + more"):
    return [
        ("gmt_create", "2026-12-21 22:45:01"), ("charset", "utf-8"),
        ("seller_email", "shop@example.test"), ("subject", subject),
        ("buyer_id", "2088102177846880"), ("invoice_amount", total),
        ("notify_id", "2026122100222224501046880541234567"),
        ("fund_bill_list", '[{"amount":"%s","fundChannel":"ALIPAYACCOUNT"}]' % total),
        ("notify_type", "trade_status_sync"), ("trade_status", status),
        ("receipt_amount", total), ("app_id", "2021000000000001"), ("buyer_pay_amount", total),
        ("sign_type", "RSA2"), ("seller_id", "2088102177000001"),
        ("gmt_payment", "2026-12-21 22:45:02"), ("notify_time", "2026-12-21 22:45:03"),
        ("version", "1.0"), ("out_trade_no", "2612211234567001"), ("total_amount", total),
        ("trade_no", "2026122122001446880501234567"), ("auth_app_id", "2021000000000001"),
        ("buyer_logon_id", "pla***@example.test"), ("point_amount", "0.00"),
    ] + list(extra)


def signed(pairs, key=provider):
    return pairs + [("sign", sign(pairs, key))]


good = notice()
write("good.form", signed(good))
# Signed for 19.99, sent with 0.01.
write("bad_sign.form", [(k, "0.01" if k == "total_amount" else v) for k, v in signed(good)])
write("merchant_signed.form", signed(good, merchant))
write("no_sign.form", good)
write("finished.form", signed(notice("TRADE_FINISHED")))
write("waiting.form", signed(notice("WAIT_BUYER_PAY")))
write("no_status.form", signed([(k, v) for k, v in good if k != "trade_status"]))
write("small.form", signed(notice(total="0.29")))
write("whole.form", signed(notice(total="6.00")))
write("not_number.form", signed(notice(total="abc")))
# An empty parameter is not part of the signed text.
write("empty_value.form", signed(notice(extra=[("body", "")])))
# "&" in the product's name: plain text in the sorted text.
write("gold_gems.form", signed(notice(subject="Gold & Gems")))
# A subject carrying an amount, cut again under the same signature: the
# amount then holds the rest of the text.
carrier = signed(notice(subject="Gold &total_amount=0.01"))
write("recut.form", [(k, "Gold " if k == "subject" else
                      "0.01&total_amount=19.99" if k == "total_amount" else v) for k, v in carrier])
# A repeated name, signed with its first value; the second follows the signature.
write("repeated.form", signed(notice(extra=[("passback_params", "first")])) +
      [("passback_params", "second")])
# Genuine notices of another merchant app and of another seller under the same key.
write("other_app.form", signed([(k, "2021000000000002" if k == "app_id" else v) for k, v in good]))
write("other_seller.form",
      signed([(k, "2088102177000002" if k == "seller_id" else v) for k, v in good]))
# Signed over every field but total_amount, which is then sent as 0.01.
subset = [(k, "0.01" if k == "total_amount" else v) for k, v in good]
write("subset.form", subset + [("sign", sign([(k, v) for k, v in good if k != "total_amount"]))])
