#include "testers/settling_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace {

// Neighbouring time constants of the grid differ by this factor.
constexpr double kGridRatio = 1.02;
// How much more squared error than the best fit a time constant may have, in noise variances,
// and still count: about two standard deviations of a single parameter.
constexpr double kPlausibleExcess = 4.0;
// Each time constant's settled temperature counts with this many standard deviations either side.
constexpr double kBandDeviations = 2.0;
// The sensors' resolution: a fit is never taken to be better than this (C).
constexpr double kLeastNoise = 0.001;

// The line T = settled + slope * exp(-t / tau) through the samples, for one tau.
struct LineFit {
  double tau = 0;
  double settled = 0;
  double slope = 0;
  double squared_error = std::numeric_limits<double>::infinity();
  double settled_variance_factor = std::numeric_limits<double>::infinity();  // Var / noise^2
};

class Fitter {
 public:
  explicit Fitter(const std::vector<SettlingSample>& samples) : samples_(samples) {
    const auto n = static_cast<double>(samples.size());
    for (const auto& s : samples) mean_temperature_ += s.temperature / n;
    for (const auto& s : samples) {
      const double centred = s.temperature - mean_temperature_;
      temperature_squares_ += centred * centred;
    }
  }

  LineFit fit(double tau) const {
    const auto n = static_cast<double>(samples_.size());
    const double origin = samples_.front().time;
    double sum_x = 0, sum_xx = 0, sum_xy = 0;
    for (const auto& s : samples_) {
      const double x = std::exp(-(s.time - origin) / tau);
      sum_x += x;
      sum_xx += x * x;
      sum_xy += x * (s.temperature - mean_temperature_);
    }
    LineFit line;
    line.tau = tau;
    const double mean_x = sum_x / n;
    const double sxx = sum_xx - sum_x * mean_x;
    if (!(sxx > 0)) return line;
    line.slope = sum_xy / sxx;
    line.settled = mean_temperature_ - line.slope * mean_x;
    line.squared_error = std::max(0.0, temperature_squares_ - line.slope * sum_xy);
    line.settled_variance_factor = 1.0 / n + mean_x * mean_x / sxx;
    return line;
  }

  // The power's own line for the same tau: where the power settles.
  double settled_power(double tau) const {
    const auto n = static_cast<double>(samples_.size());
    const double origin = samples_.front().time;
    double sum_x = 0, sum_xx = 0, sum_p = 0, sum_xp = 0;
    for (const auto& s : samples_) {
      const double x = std::exp(-(s.time - origin) / tau);
      sum_x += x;
      sum_xx += x * x;
      sum_p += s.power;
      sum_xp += x * s.power;
    }
    const double sxx = sum_xx - sum_x * sum_x / n;
    if (!(sxx > 0)) return sum_p / n;
    const double slope = (sum_xp - sum_x * sum_p / n) / sxx;
    return (sum_p - slope * sum_x) / n;
  }

 private:
  const std::vector<SettlingSample>& samples_;
  double mean_temperature_ = 0;
  double temperature_squares_ = 0;
};

}  // namespace

std::optional<SettledEstimate> estimate_settled(const std::vector<SettlingSample>& samples) {
  constexpr std::size_t kParameters = 3;  // settled temperature, rise, time constant
  if (samples.size() <= kParameters) return std::nullopt;
  const double span = samples.back().time - samples.front().time;
  if (!(span > 0)) return std::nullopt;

  const Fitter fitter(samples);
  std::vector<LineFit> grid;
  for (double tau = kShortestTimeConstant; tau <= kLongestTimeConstant * (1 + 1e-9);
       tau *= kGridRatio) {
    grid.push_back(fitter.fit(tau));
  }
  const auto best_on_grid = std::min_element(
      grid.begin(), grid.end(),
      [](const LineFit& a, const LineFit& b) { return a.squared_error < b.squared_error; });
  if (!std::isfinite(best_on_grid->squared_error)) return std::nullopt;

  // Between grid points: the vertex of the parabola through the best one and its neighbours,
  // in log tau, when it lies between them and fits better.
  LineFit best = *best_on_grid;
  if (best_on_grid != grid.begin() && best_on_grid + 1 != grid.end()) {
    const double left = (best_on_grid - 1)->squared_error;
    const double middle = best_on_grid->squared_error;
    const double right = (best_on_grid + 1)->squared_error;
    const double curvature = left - 2 * middle + right;
    if (std::isfinite(left) && std::isfinite(right) && curvature > 0) {
      const double offset = 0.5 * (left - right) / curvature;  // in grid steps, within +-0.5
      const LineFit refined =
          fitter.fit(best_on_grid->tau * std::pow(kGridRatio, std::clamp(offset, -1.0, 1.0)));
      if (refined.squared_error < best.squared_error) best = refined;
    }
  }

  const double noise_variance =
      std::max(best.squared_error / static_cast<double>(samples.size() - kParameters),
               kLeastNoise * kLeastNoise);
  double uncertainty = kBandDeviations * std::sqrt(noise_variance * best.settled_variance_factor);
  // A best fit at the slow end of the grid stands for a module slower still, whose settled
  // temperature the samples do not bound.
  if (best.tau >= grid.back().tau / (kGridRatio * kGridRatio)) {
    uncertainty = std::numeric_limits<double>::infinity();
  }
  for (const auto& line : grid) {
    if (!(line.squared_error <= best.squared_error + kPlausibleExcess * noise_variance)) continue;
    const double band = kBandDeviations * std::sqrt(noise_variance * line.settled_variance_factor);
    uncertainty = std::max(uncertainty, std::abs(line.settled - best.settled) + band);
  }

  SettledEstimate estimate;
  estimate.temperature = best.settled;
  estimate.power = fitter.settled_power(best.tau);
  estimate.time_constant = best.tau;
  estimate.uncertainty = uncertainty;
  estimate.remaining_rise =
      -best.slope * std::exp(-(samples.back().time - samples.front().time) / best.tau);
  estimate.span = span;
  return estimate;
}

bool settles_within(const SettledEstimate& estimate, double tolerance) {
  return estimate.uncertainty <= tolerance &&
         (estimate.span >= kLeastSpanInTimeConstants * estimate.time_constant ||
          std::abs(estimate.remaining_rise) <= tolerance);
}
