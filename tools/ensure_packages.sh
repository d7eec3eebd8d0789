# Sourced by run.sh and test.sh: makes sure Debian packages are installed.
# As root, missing ones are installed with apt-get (the package lists are
# updated first, and only when something is missing); otherwise the script
# stops with the list of what to install.

velqa_missing_packages() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}

velqa_ensure_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "note: no dpkg here; make sure these (or your system's equivalents) are installed: $*" >&2
    return 0
  fi
  local missing=()
  mapfile -t missing < <(velqa_missing_packages "$@")
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages: ${missing[*]}" >&2
    echo "       install them as root, e.g.: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "==> installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q </dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

# Lets dpkg install packages of a foreign architecture (for example arm64 for
# the cross build's libraries); nothing to do when it already can. As root it
# adds the architecture (the next package-list update then fetches its lists);
# otherwise it stops with the command to run.
velqa_ensure_architecture() {
  local arch=$1
  if [ "$(dpkg --print-architecture)" = "$arch" ] || dpkg --print-foreign-architectures | grep -qx "$arch"; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: dpkg cannot install $arch packages; as root: dpkg --add-architecture $arch" >&2
    return 1
  fi
  echo "==> adding the $arch architecture to dpkg"
  dpkg --add-architecture "$arch"
}
