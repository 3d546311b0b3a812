// The processor features that the wide scans run on, looked up once.  The
// scans (row_scan.cpp, csv_records.cpp) are compiled for AVX2 on x86-64
// under GCC or clang whatever the build's target, and each runs only where
// these say the processor has what it uses; elsewhere (and on other
// processors, where both are false) the plain scans decide every byte and
// row.  Every processor-specific path of the core asks here.
#ifndef DEAD_BAND_CORE_CPU_FEATURES_H
#define DEAD_BAND_CORE_CPU_FEATURES_H

namespace dead_band {

// AVX2: the row scan's four rows a step.
bool cpu_has_avx2() noexcept;

// AVX2 with POPCNT and BMI1: the CSV scan's 64 bytes a step.
bool cpu_has_avx2_popcnt_bmi() noexcept;

}  // namespace dead_band

#endif
