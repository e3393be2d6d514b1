#!/usr/bin/env python3
# Writes the signed notification fixtures of the WeChat Pay channel tests.
# Run once by hand from this folder: python3 sign.py. Signing follows the
# provider: every element but sign whose value is non-empty, in ascending name
# order, as name=value joined by '&', then '&key=' and the merchant key; MD5 in
# upper-case hex. Keys are test keys made for these fixtures.
import hashlib

APP_KEY = "20e9f79be6e66a57e194f88cc3c98aa5"  # in-app, desktop QR, official account
H5_KEY = "097c935912ccad9f1bf019ae4b227e9c"   # mobile web


def sign(elements, key, skip=()):
    pairs = sorted((k, v) for k, v in elements if k != "sign" and v != "" and k not in skip)
    text = "&".join(f"{k}={v}" for k, v in pairs) + "&key=" + key
    return hashlib.md5(text.encode()).hexdigest().upper()


def write(name, elements, sig, before=()):
    with open(name, "w") as f:
        f.write("<xml>")
        for k, v in list(before) + elements + [("sign", sig)]:
            f.write(f"<{k}><![CDATA[{v}]]></{k}>")
        f.write("</xml>\n")


def paid(trade_type, total="600", extra=()):
    return [
        ("appid", "wx2421b1c4370ec43b"), ("attach", ""), ("bank_type", "CFT"),
        ("fee_type", "CNY"), ("is_subscribe", "Y"), ("mch_id", "10000100"),
        ("nonce_str", "5d2b6c2a8db53831f7eda20af46e531c"), ("openid", "oUpF8uMEb4qRXf22hE3X68TekukE"),
        ("out_trade_no", "2612211234567001"), ("result_code", "SUCCESS"), ("return_code", "SUCCESS"),
        ("time_end", "20261221224501"), ("total_fee", total), ("cash_fee", total),
        ("trade_type", trade_type), ("transaction_id", "4200001234202612211234567890"),
    ] + list(extra)


good = paid("APP")
write("good.xml", good, sign(good, APP_KEY))
write("bad_sign.xml", good, sign(good, APP_KEY)[:-1] + "0")
write("lower_sign.xml", good, sign(good, APP_KEY).lower())

# Paid wholly by coupons: cash_fee 0, and coupon elements no record names.
coupon = [(k, v) for k, v in paid("APP") if k != "cash_fee"] + [
    ("cash_fee", "0"), ("coupon_fee", "600"), ("coupon_count", "2"),
    ("coupon_fee_0", "500"), ("coupon_id_0", "10000"), ("coupon_type_0", "CASH"),
    ("coupon_fee_3", "100"), ("coupon_id_3", "10003"), ("coupon_type_3", "NO_CASH")]
write("coupon.xml", coupon, sign(coupon, APP_KEY))

failed = [(k, v) for k, v in paid("APP") if k != "result_code"] + [
    ("result_code", "FAIL"), ("err_code", "NOTENOUGH"), ("err_code_des", "余额不足")]
write("result_fail.xml", failed, sign(failed, APP_KEY))

h5 = paid("MWEB", extra=[("device_info", "WEB")])
write("h5_good.xml", h5, sign(h5, H5_KEY))
write("h5_bad_sign.xml", h5, sign(h5, H5_KEY)[:-1] + "0")

h5_coupons = paid("MWEB", extra=[("coupon_fee", "600"), ("coupon_count", "7")] + [
    e for n in range(7) for e in (
        (f"coupon_type_{n}", "CASH"), (f"coupon_id_{n}", f"1000{n}"), (f"coupon_fee_{n}", "86"))])
write("h5_coupons.xml", h5_coupons, sign(h5_coupons, H5_KEY))

# An element of value 0 is signed like any other non-empty one.
h5_zero = paid("MWEB", extra=[("coupon_fee_0", "0")])
write("h5_zero.xml", h5_zero, sign(h5_zero, H5_KEY))

# Paid by a coupon on the mobile web, with sign_type: cash_fee 0 is signed.
h5_cash0 = [(k, v) for k, v in paid("MWEB") if k != "cash_fee"] + [
    ("cash_fee", "0"), ("coupon_fee", "600"), ("coupon_count", "1"), ("sign_type", "MD5"),
    ("coupon_type_0", "CASH"), ("coupon_id_0", "10000"), ("coupon_fee_0", "600")]
write("h5_cash0.xml", h5_cash0, sign(h5_cash0, H5_KEY))

# sign_type is signed too.
typed = paid("APP", extra=[("sign_type", "MD5")])
write("sign_type.xml", typed, sign(typed, APP_KEY))

# Another app of the same merchant key: genuine, but not for this channel.
other = [(k, "wx9999999999999999" if k == "appid" else v) for k, v in paid("APP")]
write("other_app.xml", other, sign(other, APP_KEY))
other_mch = [(k, "10000999" if k == "mch_id" else v) for k, v in paid("APP")]
write("other_mch.xml", other_mch, sign(other_mch, APP_KEY))

# A genuine notice with an empty total_fee placed before the signed one.
write("doubled.xml", good, sign(good, APP_KEY), before=[("total_fee", "")])

# Signed over every element but total_fee, which is then sent as 1 fen.
subset = [(k, "1" if k == "total_fee" else v) for k, v in good]
write("subset.xml", subset, sign(good, APP_KEY, skip=("total_fee",)))

h5_failed = [(k, v) for k, v in paid("MWEB") if k != "result_code"] + [("result_code", "FAIL")]
write("h5_result_fail.xml", h5_failed, sign(h5_failed, H5_KEY))
