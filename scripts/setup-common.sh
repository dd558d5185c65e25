# Sourced by the set-up scripts.
#   missing_packages NAME...   prints each named Debian package that is not
#                              installed, one a line
#   configured DIR OPTION      prints the value of a boolean or feature option
#                              of the Meson build in DIR as it is configured,
#                              or nothing when that is unknown
#   build_if_needed DIR        builds DIR when anything is out of date, and
#                              prints nothing otherwise
# A name without an architecture (libjansson-dev) is the native
# architecture's package, or an architecture-independent one (meson): the
# arm64 or armhf package of that name, which a cross set-up installs, does not
# count. A name with one (libjansson-dev:arm64) is that architecture's.
missing_packages() {
  local native package
  native="$(dpkg --print-architecture)"
  local -A installed=()
  while read -r package; do
    installed[$package]=1
  done < <(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Status}\n' \
    2>/dev/null | sed -n 's/ installed$//p')
  for package in "$@"; do
    case "$package" in
      *:*) [ -n "${installed[$package]:-}" ] ;;
      *) [ -n "${installed[$package:$native]:-}${installed[$package:all]:-}" ] ;;
    esac || echo "$package"
  done
}

configured() {
  sed -n "s/.*{\"name\": \"$2\", \"value\": \"\{0,1\}\([a-z]*\).*/\1/p" \
    "$1/meson-info/intro-buildoptions.json" 2>/dev/null
}

# Ninja's dry run lists what a build would do, and nothing when it is up to
# date.
build_if_needed() {
  if [ -n "$(ninja -C "$1" -n 2>/dev/null | grep -v '^ninja: ')" ]; then
    meson compile -C "$1"
  fi
}
