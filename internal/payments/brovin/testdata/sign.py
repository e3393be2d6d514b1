#!/usr/bin/env python3
# Writes the callback fixtures of the card-game channel tests, signed with the
# test secrets below (run once; the outputs are committed).
import hashlib
from urllib.parse import urlencode

BROVIN_SECRET = "bv-test-secret-7f3a"
LORLOR_KEY = "ll-key-1001"
LORLOR_SECRET = "ll-test-secret-91c2"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def brovin_form(fields, sign_case=str.upper):
    text = "&".join(f"{k}={fields[k]}" for k in sorted(fields)) + BROVIN_SECRET
    signed = dict(fields, sign=sign_case(md5(text)))
    return urlencode(signed)


def write(name, text):
    with open(name, "w") as f:
        f.write(text + "\n")


paid = {"appId": "bv-app-1", "outTradeNo": "2612211234567001", "orderId": "BV900001",
        "orderid": "bv900001", "attach": "1999", "totalFee": "199", "extra": "",
        "succed": "SUCCESS"}
write("brovin_paid.form", brovin_form(paid))
write("brovin_lower_sign.form", brovin_form(paid, str.lower))
write("brovin_succed_lower.form", brovin_form(dict(paid, succed="success")))
write("brovin_failed.form", brovin_form(dict(paid, succed="FAIL")))
tampered = brovin_form(paid).replace("attach=1999", "attach=1")
write("brovin_tampered.form", tampered)
write("brovin_attach_yuan.form", brovin_form(dict(paid, attach="19.99")))
only_upper = {k: v for k, v in paid.items() if k != "orderid"}
write("brovin_no_lower_id.form", brovin_form(only_upper))

# Lorlor callback headers: nonce, timestamp and signature for the path.
nonce, ts, path = "0b6f2c9e-4d1a-4f7e-9a3b-5c8d7e6f1a20", "1766361600", "/callback/lorlor/1001"
sig = md5(f"POSTX-ZN-AppKey:{LORLOR_KEY}X-ZN-Nonce:{nonce}X-ZN-Timestamp:{ts}{path}"
          f"{LORLOR_SECRET}").upper()
write("lorlor_callback.headers", f"{nonce} {ts} {sig}")
