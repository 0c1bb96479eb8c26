#pragma once

#include <string>
#include <vector>

#include "reports/result.h"

inline const std::string json_summary = "summary.json";

/// Writes the whole Result to "summary.json" in the working directory, replacing it whole.
/// Raises "Can't write summary.json: <reason>".
void create_json_summary(const Result& result);

/// Rounds to two decimals as the summary writes numbers.
double format(double value);
double format(float value);
std::vector<double> format(const std::vector<float>& values);
