#!/usr/bin/env python3
# Writes the signed callback fixtures of the Xiaomi channel tests. Run once by
# hand from this folder: python3 sign.py. Keys are test keys made for these
# fixtures.
#
# In-app and H5 callbacks (*.query: the query string): every parameter but
# signature in ascending name order as name=value joined by '&', empty values
# kept; lower-case hex HMAC-SHA1 under the app secret.
# Web-game callbacks (*.json: the body): every member but sign in ascending
# name order as name=value& (numbers as written, true/false, null as <nil>),
# then the secret; lower-case hex MD5.
import hashlib
import hmac
from urllib.parse import quote

MI_SECRET = "Tq3xT0vP2mNfW8bKcY6sRz=="
H5_SECRET = "h5-7c1e9a40d2b35f68"
WEB_SECRET = "web-4f8d2c6a91e0b753"


def spoil(sig):
    """The signature with its last digit changed."""
    return sig[:-1] + ("1" if sig[-1] == "0" else "0")


def mi_sign(pairs, key):
    text = "&".join(f"{k}={v}" for k, v in sorted(pairs))
    return hmac.new(key.encode(), text.encode(), hashlib.sha1).hexdigest()


def write_query(name, pairs, sig, extra=()):
    items = list(pairs) + [("signature", sig)] + list(extra)
    with open(name, "w") as f:
        f.write("&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in items) + "\n")


def mi_paid(status="TRADE_SUCCESS"):
    pairs = [("appId", "2882303761517411000"), ("cpOrderId", "2612211234567001"),
             ("cpUserInfo", ""), ("orderId", "21140990160359583390"), ("payFee", "600"),
             ("payTime", "2026-12-21 22:45:01"), ("productCode", "gems60"),
             ("productCount", "1"), ("productName", "60 gems"), ("uid", "100010")]
    if status is not None:
        pairs.append(("orderStatus", status))
    return pairs


good = mi_paid()
write_query("mi_good.query", good, mi_sign(good, MI_SECRET))
write_query("mi_bad_sign.query", good, spoil(mi_sign(good, MI_SECRET)))
# Signed for one order, sent for another.
write_query("mi_other_order.query", [(k, "2612219999999999" if k == "cpOrderId" else v) for k, v in good],
            mi_sign(good, MI_SECRET))
write_query("mi_upper_sign.query", good, mi_sign(good, MI_SECRET).upper())
write_query("mi_status_wait.query", mi_paid("WAIT_BUYER_PAY"), mi_sign(mi_paid("WAIT_BUYER_PAY"), MI_SECRET))
write_query("mi_no_status.query", mi_paid(None), mi_sign(mi_paid(None), MI_SECRET))
write_query("mi_only_signature.query", [], mi_sign([], MI_SECRET))
# A repeated key: the first value is the one signed and used.
write_query("mi_repeated.query", good, mi_sign(good, MI_SECRET),
            extra=[("cpOrderId", "2612219999999999"), ("payFee", "1")])


# A client-chosen cpUserInfo holding "&payFee=60000", paid 1 fen: plain text.
cut = [(k, "brovin&payFee=60000" if k == "cpUserInfo" else ("1" if k == "payFee" else v))
       for k, v in good]
write_query("mi_ambiguous.query", cut, mi_sign(cut, MI_SECRET))
# That text cut again under the same signature: cpUserInfo "brovin" and a payFee
# of 60000 that takes the fields up to the real payFee, the status among them.
recut = [(k, "brovin" if k == "cpUserInfo" else
          "60000&orderId=21140990160359583390&orderStatus=TRADE_SUCCESS&payFee=1"
          if k == "payFee" else v)
         for k, v in good if k not in ("orderId", "orderStatus")]
write_query("mi_recut.query", recut, mi_sign(cut, MI_SECRET))
# Amounts in fen as Xiaomi sends them.
for tag, fee in [("1", "1"), ("64800", "64800"), ("1e9", "1e9"), ("abc", "abc"),
                 ("minus", "-6"), ("decimal", "6.5"), ("empty", ""), ("huge", "4294967296")]:
    paid = [(k, fee if k == "payFee" else v) for k, v in good]
    write_query("mi_amount_" + tag + ".query", paid, mi_sign(paid, MI_SECRET))


def h5_paid(user="brovin_mih5", status="TRADE_SUCCESS"):
    return [("appId", "2882303761517411001"), ("cpOrderId", "2612211234567002"),
            ("cpUserInfo", user), ("orderId", "21140990160359583391"), ("orderStatus", status),
            ("payFee", "600"), ("payTime", "2026-12-21 22:46:02"), ("uid", "100011")]


h5 = h5_paid()
write_query("mih5_good.query", h5, mi_sign(h5, H5_SECRET))
write_query("mih5_bad_sign.query", h5, spoil(mi_sign(h5, H5_SECRET)))
write_query("mih5_in_app_key.query", h5, mi_sign(h5, MI_SECRET))
write_query("mih5_other_user.query", h5_paid("someone_else"), mi_sign(h5_paid("someone_else"), H5_SECRET))
write_query("mih5_refunded.query", h5_paid(status="REFUND"), mi_sign(h5_paid(status="REFUND"), H5_SECRET))
write_query("mih5_only_signature.query", [], mi_sign([], H5_SECRET))
h5_cut = [(k, "abc" if k == "payFee" else v) for k, v in h5]
write_query("mih5_amount_abc.query", h5_cut, mi_sign(h5_cut, H5_SECRET))
# "&" and an earlier name in a value: plain text.
h5_cut = [(k, "1&cpOrderId=2612219999999999" if k == "payTime" else v) for k, v in h5]
write_query("mih5_ambiguous.query", h5_cut, mi_sign(h5_cut, H5_SECRET))


def web_sign(members):
    text = "".join(f"{k}={v}&" for k, v in sorted(members) if k != "sign")
    return hashlib.md5((text + WEB_SECRET).encode()).hexdigest()


def write_json(name, members, sig):
    # members: (name, signed text, JSON literal)
    body = ",".join(f'"{k}":{lit}' for k, _, lit in members) + f',"sign":"{sig}"'
    with open(name, "w") as f:
        f.write("{" + body + "}\n")


def web_paid(price=("600", "600"), status="TRADE_SUCCESS", extend="2612211234567003|600", extra=()):
    return [("orderId", "mw20261221000001", '"mw20261221000001"'),
            ("appId", "2882303761517411002", '"2882303761517411002"'),
            ("gameId", "g100", '"g100"'), ("price", price[0], price[1]),
            ("status", status, f'"{status}"'), ("extend", extend, f'"{extend}"')] + list(extra)


def web(name, members, bad=False):
    sig = web_sign([(k, v) for k, v, _ in members])
    write_json(name, members, spoil(sig) if bad else sig)


web("miweb_good.json", web_paid())
web("miweb_bad_sign.json", web_paid(), bad=True)
# A decimal price is signed exactly as written.
web("miweb_decimal.json", web_paid(price=("6.00", "6.00")))
web("miweb_refused.json", web_paid(status="WAIT_BUYER_PAY"))
web("miweb_no_bar.json", web_paid(extend="2612211234567003"))
web("miweb_three_parts.json", web_paid(extend="2612211234567003|600|x"))
# true, false and null as those words (null as <nil>).
web("miweb_literals.json", web_paid(extra=[("vip", "true", "true"), ("test", "false", "false"),
                                           ("coupon", "<nil>", "null")]))
# The order number and price that Unify sent, read exactly.
web("miweb_amount_text.json", web_paid(extend="2612211234567003|6.00"))
web("miweb_amount_minus.json", web_paid(extend="2612211234567003|-600"))
# A value holding "&": plain text.
web("miweb_ambiguous.json", web_paid(extra=[("note", "a&price=1", '"a&price=1"')]))
# A member twice: the second would silently win.
members = web_paid()
sig = web_sign([(k, v) for k, v, _ in members])
with open("miweb_twice.json", "w") as f:
    body = ",".join(f'"{k}":{lit}' for k, _, lit in members)
    f.write("{" + body + f',"sign":"{sig}","extend":"2612219999999999|600"' + "}\n")
