#!/usr/bin/env python3
# Writes the signed callback fixtures of the Vivo channel tests. Run once by
# hand from this folder: python3 sign.py. Keys are test keys made for these
# fixtures.
#
# Each fixture is a form body. Signed: every field but signature and
# signMethod whose value is not empty, in ascending name order, as
# name=value&; then the lower-case hex MD5 of the key; all through MD5, in
# lower-case hex.
import hashlib
from urllib.parse import quote

APP_KEY = "vk-3b9f1c07e2d84a65"
TRADE_KEY = "vt-8e21d4c9a0f3b576"
H5_SECRET = "vh5-51c0e7a2b94d3f68"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def sign(pairs, key, keep_empty=False):
    text = "".join(f"{k}={v}&" for k, v in sorted(pairs) if v != "" or keep_empty)
    return md5(text + md5(key))


def spoil(sig):
    """The signature with its last digit changed."""
    return sig[:-1] + ("1" if sig[-1] == "0" else "0")


def write(name, pairs, sig):
    items = list(pairs) + [("signMethod", "MD5"), ("signature", sig)]
    with open(name, "w") as f:
        f.write("&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in items) + "\n")


def vivo_paid(amount="6.00", code="0000"):
    return [("respCode", code), ("respMsg", "交易成功"), ("tradeType", "01"),
            ("tradeStatus", "0000"), ("storeId", "20261221001"),
            ("storeOrder", "2612211234567101"), ("vivoOrder", "vv1766357100000001"),
            ("orderAmount", amount), ("channel", "4"), ("channelFee", ""),
            ("payTime", "20261221224501"), ("extInfo", "")]


good = vivo_paid()
write("vivo_good.form", good, sign(good, APP_KEY))
write("vivo_bad_sign.form", good, spoil(sign(good, APP_KEY)))
# Signed for one order, sent for another.
write("vivo_other_order.form", [(k, "2612219999999999" if k == "storeOrder" else v) for k, v in good],
      sign(good, APP_KEY))
write("vivo_upper_sign.form", good, sign(good, APP_KEY).upper())
# Empty fields signed as name=& although they are to be left out.
write("vivo_empty_signed.form", good, sign(good, APP_KEY, keep_empty=True))
for name, amount in [("half_yuan", "6.50"), ("cent", "0.01"), ("whole", "6"),
                     ("not_number", "six"), ("huge", "1e30"),
                     ("overflow", "1e40"), ("648", "648"), ("1e9", "1e9"),
                     ("minus", "-6")]:
    p = vivo_paid(amount)
    write(f"vivo_{name}.form", p, sign(p, APP_KEY))
p = vivo_paid(code="9999")
write("vivo_status_fail.form", p, sign(p, APP_KEY))


def trade_paid(amount="600", code="200", status="0000"):
    return [("respCode", code), ("respMsg", "success"), ("tradeType", "01"),
            ("tradeStatus", status), ("appId", "105012345"), ("cpId", "20261221002"),
            ("cpOrderNumber", "2612211234567102"), ("orderNumber", "vt1766357200000002"),
            ("orderAmount", amount), ("extInfo", "brovin_newVivo"),
            ("payTime", "20261221224602"), ("uid", "")]


good = trade_paid()
# A field of any name is signed when it has a value; "=" in a value cuts one way.
odd = good + [("anyOtherName", "x y=z")]
write("newvivo_good.form", odd, sign(odd, TRADE_KEY))
# "&" in a value: the signed text no longer tells where fields end.
odd = good + [("anyOtherName", "x&orderAmount=60000")]
write("newvivo_ambiguous.form", odd, sign(odd, TRADE_KEY))
# A genuine notice with a second, unsigned amount after the signed one.
with open("newvivo_twice.form", "w") as f:
    items = good + [("signMethod", "MD5"), ("signature", sign(good, TRADE_KEY)),
                    ("orderAmount", "60000")]
    f.write("&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in items) + "\n")
write("newvivo_bad_sign.form", good, spoil(sign(good, TRADE_KEY)))
write("newvivo_h5_key.form", good, sign(good, H5_SECRET))
for name, kw in [("trade_0001", dict(status="0001")), ("resp_0200", dict(code="0200")),
                 ("decimal", dict(amount="6.00")), ("empty_amount", dict(amount=""))]:
    p = trade_paid(**kw)
    write(f"newvivo_{name}.form", p, sign(p, TRADE_KEY))


def h5_paid(amount="6", code="200"):
    return [("respCode", code), ("respMsg", "ok"), ("tradeStatus", "0000"),
            ("packageName", "com.brovin.h5game"), ("cpOrderNumber", "2612211234567103"),
            ("vivoOrderNumber", "vh1766357300000003"), ("orderAmount", amount),
            ("payTime", "20261221224703")]


good = h5_paid()
write("vivoh5_good.form", good, sign(good, H5_SECRET))
write("vivoh5_bad_sign.form", good, spoil(sign(good, H5_SECRET)))
write("vivoh5_app_key.form", good, sign(good, TRADE_KEY))
for name, kw in [("refused", dict(code="400")), ("decimal", dict(amount="6.00")),
                 ("half", dict(amount="0.5"))]:
    p = h5_paid(**kw)
    write(f"vivoh5_{name}.form", p, sign(p, H5_SECRET))
