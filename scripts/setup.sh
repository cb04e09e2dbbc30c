#!/bin/sh
# Installs what building and testing need on a fresh Debian machine (run as root).
set -e
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update
fi
need=""
for p in g++-multilib cmake ninja-build googletest lib32asan8 lib32ubsan1 clang libclang-rt-14-dev \
         libbenchmark-dev:i386 libgcc-s1:i386 libcrypt-dev:i386 libffi-dev:i386 python3 tzdata libxml2-utils; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
if [ -n "$need" ]; then
  apt-get update || true
  apt-get install -y --no-install-recommends $need
fi
