#!/bin/sh
# The module's dynamic symbol table defines exactly its three entry points.
set -eu
module=$1
defined=$(nm -D --defined-only "$module" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="InitPlugin LoadFactory ReleaseFactory "
if [ "$defined" != "$expected" ]; then
  echo "defined dynamic symbols: $defined"
  echo "expected:                $expected"
  exit 1
fi
