// The coverage hook for the programs that aren't fuzz targets: a build with
// fuzz targets instruments the library, and only the driver records.
void __sanitizer_cov_trace_pc(void) {}
