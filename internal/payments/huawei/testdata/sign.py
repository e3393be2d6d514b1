#!/usr/bin/env python3
# Writes the keys and the signed fixtures of the Huawei channel tests. Run once
# by hand from this folder: python3 sign.py. Keys are test keys made for these
# fixtures; existing ones are kept.
#
# Notifications: every posted parameter but sign and signType, in ascending
# name order, as name=value joined by '&' (an empty value as "name="); RSA
# PKCS#1 v1.5 over SHA-256 when signType is posted, over SHA-1 otherwise.
# Purchases: RSA PKCS#1 v1.5 over SHA-256 of the purchase data's bytes.
# Cashier: the expected signature of the H5 cashier parameters of two orders.
import base64
import json
import os
from urllib.parse import urlencode

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def keypair(name):
    path = name + "_private.pem"
    if not os.path.exists(path):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    with open(name + "_private.b64", "w") as f:  # DER PKCS#8, no armour
        f.write(base64.b64encode(der).decode() + "\n")
    pub = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(name + "_public.b64", "w") as f:  # DER SubjectPublicKeyInfo, no armour
        f.write(base64.b64encode(pub).decode() + "\n")
    return key


provider = keypair("provider")  # Huawei: notifications and purchases
merchant = keypair("merchant")  # signs the cashier parameters
stranger = keypair("stranger")  # nobody the channels trust


def rsa_sign(text, key, digest):
    return base64.b64encode(key.sign(text.encode(), padding.PKCS1v15(), digest)).decode()


def write(name, pairs):
    with open(name, "w") as f:
        f.write(urlencode(pairs) + "\n")


# Notifications.
def notice(amount="6.00", result="0", sign_type=None, extra=(), product="60 宝石 + more"):
    pairs = [("result", result), ("userName", "900086000000000001"),
             ("productName", product), ("payType", "4"), ("amount", amount),
             ("orderId", "WX1234567890123456"), ("notifyTime", "1766357103000"),
             ("requestId", "2612211234567001"), ("bankId", "WX"), ("orderTime", "2026-12-21 22:45:01"),
             ("tradeTime", "2026-12-21 22:45:03"), ("accessMode", "0"), ("spending", "6.00")]
    pairs = [p for p in pairs if p[1] is not None] + list(extra)
    if sign_type is not None:
        pairs.append(("signType", sign_type))
    return pairs


def notice_text(pairs):
    return "&".join(f"{k}={v}" for k, v in sorted(pairs) if k not in ("sign", "signType"))


def signed(pairs, key=provider, digest=None):
    if digest is None:
        digest = hashes.SHA256() if any(k == "signType" for k, _ in pairs) else hashes.SHA1()
    return pairs + [("sign", rsa_sign(notice_text(pairs), key, digest))]


write("sha1.form", signed(notice()))
write("sha256.form", signed(notice(sign_type="RSA256")))
# Present but empty still means SHA-256.
write("empty_sign_type.form", signed(notice(sign_type="")))
# signType posted, yet signed over SHA-1.
write("sha1_with_sign_type.form", signed(notice(sign_type="RSA256"), digest=hashes.SHA1()))
# Signed for 6.00, sent with 0.01.
write("bad_sign.form", [(k, "0.01" if k == "amount" else v) for k, v in signed(notice())])
# Signed for one order, sent for another.
write("other_order.form", [(k, "2612219999999999" if k == "requestId" else v) for k, v in signed(notice())])
write("stranger.form", signed(notice(), stranger))
write("no_sign.form", notice())
write("empty_value.form", signed(notice(extra=[("extReserved", "")])))
write("result_00.form", signed(notice(result="00")))
write("no_result.form", signed(notice(result=None)))
write("small.form", signed(notice(amount="0.29")))
write("whole.form", signed(notice(amount="6")))
write("not_number.form", signed(notice(amount="abc")))
for tag, amount in [("cent", "0.01"), ("half", "6.5"), ("648", "648"), ("1e9", "1e9"),
                    ("minus", "-6")]:
    write("amount_" + tag + ".form", signed(notice(amount=amount)))
# "&" in the product's name and in the game's own extReserved: plain text.
write("gold_gems.form", signed(notice(product="Gold & Gems",
                                      extra=[("extReserved", "role=100010&server=3")])))
# extReserved carrying another order's requestId, sent as its own field under
# the same signature: the sorted text differs.
carrier = signed(notice(extra=[("extReserved", "x&requestId=2612219999999999")]))
write("recut.form", [(k, "x" if k == "extReserved" else
                      "2612219999999999" if k == "requestId" else v) for k, v in carrier])
# The amount twice: the signed one and a second after it.
write("amount_twice.form", signed(notice()) + [("amount", "0.01")])


# Purchases.
def purchase(name, data, key=provider):
    text = data if isinstance(data, str) else json.dumps(data, ensure_ascii=False)
    write(name, [("purchaseData", text), ("purchaseSignature", rsa_sign(text, key, hashes.SHA256()))])


def data(**changes):
    d = {"autoRenewing": False, "orderId": "202612212245031234567.101234567",
         "packageName": "test.example.game", "applicationId": 101234567,
         "productId": "gems60", "productName": "60 gems", "purchaseTime": 1766357103000,
         "purchaseTimeMillis": 1766357103000, "purchaseState": 0,
         "developerPayload": "2612211234567001", "purchaseToken": "00000173741056a37eef310dff",
         "purchaseType": 0, "currency": "CNY", "price": 600, "country": "CN"}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not None}


purchase("jos_good.form", data())
purchase("jos_state_text.form", data(purchaseState="0"))
purchase("jos_state_one.form", data(purchaseState=1))
purchase("jos_no_state.form", {k: v for k, v in data().items() if k != "purchaseState"})
purchase("jos_big_price.form", data(price=1000000))
purchase("jos_payload_number.form", data(developerPayload=2612211234567001))
purchase("jos_no_order_id.form", {k: v for k, v in data().items() if k != "orderId"})
purchase("jos_price_text.form", data(price="600"))
purchase("jos_price_fraction.form", data(price=600.5))
purchase("jos_price_minus.form", data(price=-600))
purchase("jos_price_huge.form", data(price=1e10))
purchase("jos_not_object.form", "[1,2]")
purchase("jos_stranger.form", data(), stranger)
write("jos_no_signature.form", [("purchaseData", json.dumps(data()))])


# Cashier parameters: settings app_id 10123456, merchant_id 890086000001, notify
# domain https://pay.example.test, app 1001, goods "60 宝石", order 2612211234567001.
def cashier(amount):
    p = {"productName": "60 宝石", "productDesc": "60 宝石", "applicationID": "10123456",
         "requestId": "2612211234567001", "amount": amount, "merchantId": "890086000001",
         "sdkChannel": "3", "urlver": "2", "url": "https://pay.example.test/callback/huaweih5/1001",
         "currency": "CNY", "country": "CN"}
    text = "&".join(f"{k}={v}" for k, v in sorted(p.items()))
    return rsa_sign(text, merchant, hashes.SHA256())


for fen, amount in (("1", "0.01"), ("123456", "1234.56"), ("600", "6.00")):
    with open(f"cashier_{fen}.sign", "w") as f:
        f.write(cashier(amount) + "\n")
