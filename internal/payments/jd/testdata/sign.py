#!/usr/bin/env python3
# Writes the signed callback header fixtures of the JD channel tests. Run once
# by hand from this folder: python3 sign.py. The platform signs its headers with
# HMAC-SHA256 (lower-case hex) over venderId + uuid + timestamp + version; the
# body is not signed. Keys are test keys made for these fixtures.
import hashlib
import hmac

FORMAL_KEY = "6f1d0c8e2b7a4953a1e0d4c7b9f28e31"
TEST_KEY = "0a9b8c7d6e5f40312233445566778899"
VENDER_ID = "V1"
VERSION = "1.0"
TIMESTAMP = "20261221224501"


def uuid(order_no):
    return VENDER_ID + "jdvk" + "%028d" % order_no


def author(key, uuid_text, ts=TIMESTAMP):
    text = VENDER_ID + uuid_text + ts + VERSION
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


def write(name, pairs):
    with open(name, "w") as f:
        for k, v in pairs:
            f.write(f"{k}: {v}\n")


def headers(key, order_no=2612211234567001, names=("version", "venderId", "uuid", "timestamp", "author"), sig=None, ts=TIMESTAMP):
    u = uuid(order_no)
    values = [VERSION, VENDER_ID, u, ts, sig if sig is not None else author(key, u, ts)]
    return list(zip(names, values))


write("formal.txt", headers(FORMAL_KEY))
write("test.txt", headers(TEST_KEY))
write("upper_names.txt", headers(FORMAL_KEY, names=("VERSION", "VENDERID", "UUID", "TIMESTAMP", "AUTHOR")))
write("lower_names.txt", headers(FORMAL_KEY, names=("version", "venderid", "uuid", "timestamp", "author")))
good = author(FORMAL_KEY, uuid(2612211234567001))
write("bad_author.txt", headers(FORMAL_KEY, sig=good[:-1] + ("0" if good[-1] != "0" else "1")))
write("upper_author.txt", headers(FORMAL_KEY, sig=good.upper()))
# The tests' clock reads 2026-12-21 22:45:01 on the platform's wall clock (China,
# UTC+8); the window is 10 minutes.
write("stale.txt", headers(FORMAL_KEY, ts="20261221223500"))
write("future.txt", headers(FORMAL_KEY, ts="20261221225502"))
write("edge.txt", headers(FORMAL_KEY, ts="20261221225501"))
write("no_date.txt", headers(FORMAL_KEY, ts="20261321224501"))
