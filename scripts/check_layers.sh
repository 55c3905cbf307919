#!/usr/bin/env bash
# check_layers.sh [build dir]: fails when the code leaves its layers.
#
# Layers of src/, bottom first (the targets of src/platform and src/logging):
#   0 vorbel_platform_base  Win32 errors, checked calls, holders, slim locks
#   1 vorbel_logging        the binding to scribo.dll and the line streams
#   2 vorbel_platform       lock with diagnostics, task pool, observer lists
#   3 vorbel_core           every other file of src/ (the component)
#
# It checks, from the sources:
#   - a file of src/ includes nothing of a higher layer;
#   - a file under siblings/<lib>/ includes from src/ only its own library's
#     interface (table below) and the bottom layer (and the logging binding
#     where its target links it);
# and, from the build tree's target graph (cmake --graphviz, which configures
# the tree again; nothing is built and Wine is not needed):
#   - no layer target reaches (directly or not) its own or a higher layer;
#   - no stand-in target reaches a component target (anything vorbel* but
#     the bottom layer and the logging binding).
# Without a build tree (or with "-"), only the sources are checked.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-${BUILD_DIR:-$ROOT/build}}

# What each stand-in may include from src/ besides the bottom layer: path
# prefixes, and "@logging" for the logging binding. parlo_ipc also calls
# parlo.dll's extension exports, whose interface is bus/parlo/.
declare -A SIBLING_ALLOWED=(
  [scribo]=""
  [parlo]="bus/parlo/"
  [parlo_ipc]="gateway/parlo_ipc/ bus/parlo/ @logging"
)
LAYER_NAMES=(vorbel_platform_base vorbel_logging vorbel_platform vorbel_core)

failures=0
fail() {
  echo "check_layers: $*" >&2
  failures=$((failures + 1))
}

# sources_of CMAKELISTS TARGET: the files listed in add_library(TARGET ...).
sources_of() {
  awk -v target="$2" '
    $0 ~ "^add_library\\(" target "( |$)" { inside = 1; sub("^add_library\\(" target "( STATIC)?", "") }
    inside {
      done = sub(/\).*/, "")
      n = split($0, words, /[ \t]+/)
      for (i = 1; i <= n; i++) if (words[i] != "") print words[i]
      if (done) inside = 0
    }' "$1"
}

declare -A LAYER_OF=()
for f in $(sources_of "$ROOT/src/platform/CMakeLists.txt" vorbel_platform_base); do LAYER_OF[platform/$f]=0; done
for f in $(sources_of "$ROOT/src/logging/CMakeLists.txt" vorbel_logging); do LAYER_OF[logging/$f]=1; done
for f in $(sources_of "$ROOT/src/platform/CMakeLists.txt" vorbel_platform); do LAYER_OF[platform/$f]=2; done
if [ "${#LAYER_OF[@]}" -lt 10 ]; then
  fail "cannot read the layer targets' file lists from src/platform and src/logging"
fi


# src_includes FILE: the headers of src/ that FILE includes, relative to src/.
src_includes() {
  local file=$1 dir inc resolved
  dir=$(dirname "$file")
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p' "$file" |
    while read -r inc; do
      if [ -f "$dir/$inc" ]; then
        resolved=$(realpath -m "$dir/$inc")
        case "$resolved" in "$ROOT/src/"*) echo "${resolved#"$ROOT/src/"}" ;; esac
      elif [ -f "$ROOT/src/$inc" ]; then
        echo "$inc"
      fi
    done
}

# 1. src/: nothing of a higher layer.
while IFS= read -r file; do
  rel=${file#"$ROOT/src/"}
  own=${LAYER_OF[$rel]:-3}
  for inc in $(src_includes "$file"); do
    [ "$inc" = "$rel" ] && continue
    theirs=${LAYER_OF[$inc]:-3}
    if [ "$theirs" -gt "$own" ]; then
      fail "src/$rel (${LAYER_NAMES[$own]}) includes $inc of the higher ${LAYER_NAMES[$theirs]}"
    fi
  done
done < <(find "$ROOT/src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# 2. siblings/: their own interface and the bottom layer only.
for dir in "$ROOT"/siblings/*/; do
  lib=$(basename "$dir")
  if [ -z "${SIBLING_ALLOWED[$lib]+set}" ]; then
    fail "siblings/$lib has no entry in check_layers.sh's table of what it may include"
    continue
  fi
  allowed=${SIBLING_ALLOWED[$lib]}
  while IFS= read -r file; do
    for inc in $(src_includes "$file"); do
      layer=${LAYER_OF[$inc]:-3}
      [ "$layer" = 0 ] && continue
      ok=0
      [ "$layer" = 1 ] && [[ " $allowed " == *" @logging "* ]] && ok=1
      for prefix in $allowed; do
        [ "$prefix" = "@logging" ] && continue
        [[ "$inc" == "$prefix"* ]] && ok=1
      done
      [ "$ok" = 1 ] || fail "${file#"$ROOT/"} includes src/$inc, which is neither $lib's interface nor the bottom layer"
    done
  done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
done

# 3. The target graph.
if [ "$BUILD_DIR" != "-" ] && [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  graph_dir=$(mktemp -d)
  trap 'rm -rf "$graph_dir"' EXIT
  if ! cmake --graphviz="$graph_dir/targets.dot" "$BUILD_DIR" >"$graph_dir/cmake.log" 2>&1; then
    cat "$graph_dir/cmake.log" >&2
    fail "cmake --graphviz failed in $BUILD_DIR"
  else
    stand_ins=$(sed -n 's/^[[:space:]]*add_library(\([A-Za-z0-9_]*\).*/\1/p' "$ROOT"/siblings/*/CMakeLists.txt)
    # Prints "NODE name" for every target and "REACH FROM REACHED" for every target reached from a layer target or
    # a stand-in target, following every link (PUBLIC, PRIVATE, INTERFACE).
    reached=$(awk -v starts="${LAYER_NAMES[*]} $stand_ins" '
      match($0, /"node[0-9]+" \[ label = "[^"]*"/) {
        split(substr($0, RSTART, RLENGTH), parts, "\"")
        name[parts[2]] = parts[4]
        print "NODE", parts[4]
      }
      match($0, /"node[0-9]+" -> "node[0-9]+"/) {
        split(substr($0, RSTART, RLENGTH), parts, "\"")
        edges[parts[2]] = edges[parts[2]] " " parts[4]
      }
      END {
        n = split(starts, wanted, " ")
        for (id in name) for (i = 1; i <= n; i++) if (name[id] == wanted[i]) {
          delete seen; top = 0; stack[++top] = id
          while (top > 0) {
            node = stack[top--]
            m = split(edges[node], next_ids, " ")
            for (j = 1; j <= m; j++) if (!(next_ids[j] in seen)) {
              seen[next_ids[j]] = 1; stack[++top] = next_ids[j]
              print "REACH", name[id], name[next_ids[j]]
            }
          }
        }
      }' "$graph_dir/targets.dot")
    for t in "${LAYER_NAMES[@]}" $stand_ins; do
      grep -qx "NODE $t" <<<"$reached" || fail "target $t is missing from the target graph"
    done
    while read -r kind from to; do
      [ "$kind" = REACH ] || continue
      from_rank=-1 to_rank=-1
      for i in "${!LAYER_NAMES[@]}"; do
        [ "${LAYER_NAMES[$i]}" = "$from" ] && from_rank=$i
        [ "${LAYER_NAMES[$i]}" = "$to" ] && to_rank=$i
      done
      if [ "$from_rank" -ge 0 ] && [ "$to_rank" -ge "$from_rank" ]; then
        fail "target $from reaches $to, which is not below it"
      fi
      if [ "$from_rank" -lt 0 ] && [[ "$to" == vorbel* ]] &&
         [ "$to" != vorbel_platform_base ] && [ "$to" != vorbel_logging ]; then
        fail "stand-in target $from reaches the component target $to"
      fi
    done <<<"$reached"
  fi
else
  echo "check_layers: no build tree at $BUILD_DIR; target links not checked"
fi

if [ "$failures" -gt 0 ]; then
  echo "check_layers: $failures violation(s)" >&2
  exit 1
fi
echo "check_layers: layers hold"
