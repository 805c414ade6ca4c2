#!/bin/sh
# Prints the SipHash-1-3-64 vectors of siphash_test.cpp: CPython (3.11 and
# later, hash algorithm "siphash13") hashes bytes with an all-zero key when
# PYTHONHASHSEED=0.
for s in "a" "abcdefgh" "/index.html" "hello world, this is kelo"; do
  PYTHONHASHSEED=0 python3 -c 'import sys; print(repr(sys.argv[1]), hash(sys.argv[1].encode()) & 0xffffffffffffffff)' "$s"
done
