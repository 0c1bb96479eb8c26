/*
 * Binds short global names to strings held in the test catalogue's rows, so a text changed there
 * reaches the tests without an edit here. The first group takes each row's `key`, which tests pass
 * to `config_selecting` to choose what runs. The second group takes `record_type`, the name under
 * which a test's records stand in the summary.
 */
#pragma once

#include <string>

#include "testers/test_catalogue.h"

// Short names for the tests' texts in test code, all read from the catalogue.
inline const std::string& TEST_INFER = test_row(TestKind::inference_difference).key;
inline const std::string& TEST_PCIE_THROUGHPUT = test_row(TestKind::pcie_throughput).key;
inline const std::string& TEST_THERMAL = test_row(TestKind::thermal_theta).key;
inline const std::string& TEST_PCIE_CONFIG = test_row(TestKind::pcie_configuration).key;
inline const std::string& TEST_STRESS = test_row(TestKind::thermal_stress).key;
inline const std::string& TEST_PERFORMANCE = test_row(TestKind::performance).key;
inline const std::string& TEST_OC = test_row(TestKind::overcurrent).key;
inline const std::string& TEST_LINK_HEALTH = test_row(TestKind::pcie_link_health).key;

// These find results, not select tests: swapping one for its `TEST_` namesake still compiles,
// since both are strings.
inline const std::string& SUMMARY_TEST_PCIE_CONFIG =
    test_row(TestKind::pcie_configuration).record_type;
inline const std::string& SUMMARY_TEST_PCIE_THROUGHPUT =
    test_row(TestKind::pcie_throughput).record_type;
inline const std::string& SUMMARY_TEST_PERFORMANCE = test_row(TestKind::performance).record_type;
inline const std::string& SUMMARY_TEST_STRESS = test_row(TestKind::thermal_stress).record_type;
inline const std::string& SUMMARY_TEST_OC = test_row(TestKind::overcurrent).record_type;
inline const std::string& SUMMARY_TEST_THERMAL = test_row(TestKind::thermal_theta).record_type;
