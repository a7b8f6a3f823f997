# Sourced by the build scripts after setting $top: cmake flags that put ccache in front of the
# compilers when it is installed, so a rebuild of an unchanged file is a cache hit, also from
# another clone of the project (paths under $top are hashed relative to it).
qm_launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
    qm_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
