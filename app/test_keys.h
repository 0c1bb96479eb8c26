/*
 * Holds the test keys as shared string constants, inline so that all source files including them
 * refer to one object each instead of private copies.
 */
#pragma once

#include <string>

// The configuration's "test_list" keys, one per test module.
inline const std::string TEST_INFER = "inference_difference_test";
inline const std::string TEST_PCIE_THROUGHPUT = "pcie_throughput_test";
inline const std::string TEST_THERMAL = "thermal_theta_estimation_test";
inline const std::string TEST_PCIE_CONFIG = "pcie_configuration_test";
inline const std::string TEST_STRESS = "thermal_stress_test";
inline const std::string TEST_PERFORMANCE = "performance_test";
inline const std::string TEST_OC = "overcurrent_test";
