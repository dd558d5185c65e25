# Sourced by the set-up scripts.
#   missing_packages NAME...   prints each named Debian package that is not
#                              installed, one a line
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
