// The source the test binaries' shared precompiled header is built with.
