#!/usr/bin/env python3
"""Writes the signed payment-notification fixtures of the QQ mini-game tests.

The key is the test app secret of qq_minigame_test.cpp; every fixture is
posted to /callback/qqminigame/7. Run once: python3 sign.py
"""
import hashlib
import hmac
import json
import urllib.parse

SECRET = "qq-test-app-secret-7Hn2"
PATH = "/callback/qqminigame/7"


def text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v) if isinstance(v, float) and v != int(v) else str(int(v))
    return str(v)


def sign(members, path=PATH, secret=SECRET):
    pairs = "".join("&%s=%s" % (k, text(members[k]))
                    for k in sorted(members) if k != "sig" and text(members[k]) != "")
    signing = "POST&" + urllib.parse.quote(path, safe="") + pairs + "&AppSecret=" + secret
    return hmac.new(secret.encode(), signing.encode(), hashlib.sha256).hexdigest()


def write(name, members):
    with open(name, "w") as f:
        f.write(json.dumps(members, ensure_ascii=False, separators=(",", ":")) + "\n")


base = {"openid": "4A1B7C9D2E", "appid": "1110797565", "ts": 1766361600,
        "amt": 60, "bill_no": "2612211234567001", "zone_id": "1", "pf": "qq_m_qq-2001-android-2011"}

good = dict(base)
good["sig"] = sign(good)
write("good.json", good)

# An empty text is neither signed nor rejected.
empty = dict(base, remark="")
empty["sig"] = sign(empty)
write("empty_member.json", empty)

# A fractional amount is signed as written and pays 0.
frac = dict(base, amt=60.5)
frac["sig"] = sign(frac)
write("fractional_amt.json", frac)

bad = dict(base)
bad["sig"] = sign(dict(base, amt=600))
write("bad_sign.json", bad)

upper = dict(base)
upper["sig"] = sign(upper).upper()
write("upper_sign.json", upper)

write("no_sig.json", base)

# "amt" as a text: no longer a number, refused even when signed.
text_amt = dict(base, amt="60")
text_amt["sig"] = sign(text_amt)
write("text_amt.json", text_amt)

# Signed for another path.
other = dict(base)
other["sig"] = sign(other, path="/callback/qqminigame/8")
write("other_path.json", other)
