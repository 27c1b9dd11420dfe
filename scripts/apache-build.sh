# Sourced by the scripts that run mod_orvane in apache2 (soak, valgrind): builds the module and
# the tools into the folder $build (RelWithDebInfo) and exports the paths that
# tests/apache/orvane_httpd.py and the scripts read.
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_BENCH=OFF \
    >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target mod_orvane orvane-build orvane-lookup

export ORVANE_MODULE_FILE="$PWD/$build/module/mod_orvane.so"
export ORVANE_BUILD_TOOL="$PWD/$build/tools/orvane-build"
export ORVANE_LOOKUP_TOOL="$PWD/$build/tools/orvane-lookup"
