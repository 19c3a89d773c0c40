#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fails, naming each, when the installed library (the static archive or the
# shared library) defines an external symbol that is not public. Public
# are the functions and tables that the installed headers declare: the C
# names of filter/settings.h and filter/shock_raw.h and the functions of
# namespace coherence_shock in filter/coherence_shock.hpp (never
# coherence_shock::detail).
# Also allowed, as weak definitions only (the program's own copies of them
# take their place or share them):
# - instantiations from the standard library's headers (std::vector's
#   growth, std::to_string's digit table), which libstdc++ declares visible
#   whatever the compiler's default;
# - the type information of boost::detail::sp_counted_base, behind the
#   shared_ptr of vorn::Image, which Boost declares visible so that
#   shared_ptr works across libraries.
#   exported_symbols_test.sh LIBRARY INCLUDEDIR
set -euo pipefail
archive=$1 include=$2
[ -f "$archive" ] || {
  echo "exported-symbols: no library at $archive" >&2
  exit 1
}
c_headers=("$include/filter/settings.h" "$include/filter/shock_raw.h")
cxx_header=$include/filter/coherence_shock.hpp
c_names=$(grep -ohE '\bshock_[a-z0-9_]+ *\(|extern SHOCK_API const [A-Za-z]+ +shock_[a-z0-9_]+' \
  "${c_headers[@]}" | grep -oE 'shock_[a-z0-9_]+' | sort -u)
cxx_names=$(grep -oE '\b[a-z_]+\(' "$cxx_header" | tr -d '(' | sort -u)

# A shared library exports its dynamic symbols.
scope=-g
case $(file -bL "$archive") in *"shared object"*) scope=-D ;; esac
defined=$(nm "$scope" --defined-only -P "$archive" | awk 'NF >= 2 && $1 !~ /:$/ { print $1, $2 }')
[ -n "$defined" ] || {
  echo "exported-symbols: nm finds no symbol in $archive" >&2
  exit 1
}
bad=0 public=0
while read -r name type; do
  demangled=$(c++filt "$name")
  case $type in
  T | D | R | B)
    if grep -qxF "$name" <<<"$c_names"; then
      public=$((public + 1))
      continue
    fi
    if [[ $demangled =~ ^coherence_shock::([a-z_]+)\( &&
      $demangled != coherence_shock::detail::* ]] &&
      grep -qxF "${BASH_REMATCH[1]}" <<<"$cxx_names"; then
      public=$((public + 1))
      continue
    fi
    ;;
  W | V)
    if [[ $name =~ ^_ZZ?N?K?St || $name == _ZT[IS]N5boost6detail15sp_counted_baseE ]]; then
      continue
    fi
    ;;
  esac
  echo "exported-symbols: $archive exports $demangled ($type), which is not public" >&2
  bad=1
done <<<"$defined"
if [ $public -eq 0 ]; then
  echo "exported-symbols: no public name found in $archive" >&2
  exit 1
fi
[ $bad = 0 ] && echo "exported-symbols: $public public names and no other"
exit $bad
