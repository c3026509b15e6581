#!/bin/sh
# Fetches LuaJIT's source, with the distribution's patches applied, into <dest>/source.
# Uses an apt configuration private to <dest>, so the system's sources, lists and lock stay untouched.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 <dest dir>" >&2
  exit 2
fi
dest=$(mkdir -p "$1" && cd "$1" && pwd)
apt_dir="$dest/apt"

. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}

mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dest/download"
touch "$apt_dir/status"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main" \
  > "$apt_dir/sources.list"

set -- -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" \
  -o "Dir::State::status=$apt_dir/status" -o Debug::NoLocking=1 -o APT::Sandbox::User=root

apt-get "$@" -q update
# dpkg-source unpacks the tree with the distribution's patch series applied.
(cd "$dest/download" && apt-get "$@" -q source luajit)

tree=$(find "$dest/download" -mindepth 1 -maxdepth 1 -type d -name 'luajit-*' | head -n 1)
if [ -z "$tree" ] || [ ! -f "$tree/src/lua.h" ]; then
  echo "fetch_luajit: no unpacked LuaJIT tree in $dest/download" >&2
  exit 1
fi
rm -rf "$dest/source"
mv "$tree" "$dest/source"
echo "fetch_luajit: LuaJIT source in $dest/source"
