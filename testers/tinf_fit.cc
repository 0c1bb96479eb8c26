#include "testers/tinf_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>

namespace {

// What the grid is laid over: the samples' rises above the first one, at their times since the
// first one, and the Tcharge candidates, which start just above the largest rise so that the
// predicted temperature is never below one measured.
struct Grid {
  double t0 = 0;
  std::vector<double> times;  // since the first sample
  std::vector<float> charges;
};

std::optional<Grid> make_grid(const std::vector<float>& temperatures,
                              const std::vector<double>& times) {
  if (times.size() != temperatures.size()) {
    throw std::invalid_argument("fit_tinf: one time per temperature is needed");
  }
  float highest = 0;
  bool any_above_zero = false;
  for (float t : temperatures) {
    if (t > 0 && (!any_above_zero || t > highest)) {
      highest = t;
      any_above_zero = true;
    }
  }
  if (!any_above_zero) return std::nullopt;

  Grid grid;
  grid.t0 = temperatures.front();
  for (double time : times) grid.times.push_back(time - times.front());
  const float rise = highest - temperatures.front();
  const float limit = rise + 25.0f;
  // The steps are counted, not summed: a float that large no longer grows by 0.5, and a sum of
  // steps would never reach the limit. Below 2^22 both give the same candidates.
  const auto first = static_cast<float>(rise + 0.001);
  for (std::int32_t step = 0;; ++step) {
    const float charge = first + 0.5f * static_cast<float>(step);
    if (!(charge < limit)) break;
    grid.charges.push_back(charge);
  }
  return grid;
}

// The squared error of one candidate, summed in the order of the samples.
double candidate_error(const std::vector<float>& temperatures, const Grid& grid, float charge,
                       float tau) {
  double sum = 0;
  for (std::size_t i = 1; i < temperatures.size(); ++i) {
    const double modelled = charge * (1.0 - std::exp(-grid.times[i] / tau));
    const double difference = modelled + grid.t0 - temperatures[i];
    sum += difference * difference;
  }
  return sum;
}

struct Choice {
  TinfFit fit;
  double error = std::numeric_limits<double>::max();
};

// The best candidate of the whole grid, from a search of it (every Tcharge, Tau from the
// shortest to the longest), with the edges it lies on marked.
TinfFit marked(const Grid& grid, Choice best) {
  // At the short end the curve has settled within the samples: the prediction stands.
  best.fit.time_constant_at_edge = best.fit.time_constant == kTinfLongestTau;
  best.fit.charge_at_edge =
      grid.charges.size() > 1 && best.fit.temperature_charge == grid.charges.back();
  return best.fit;
}

}  // namespace

std::optional<TinfFit> fit_tinf_direct(const std::vector<float>& temperatures,
                                       const std::vector<double>& times) {
  const auto grid = make_grid(temperatures, times);
  if (!grid) return std::nullopt;
  Choice best;
  for (float charge : grid->charges) {
    for (float tau = kTinfShortestTau; tau <= kTinfLongestTau; tau += 1.0f) {
      const double error = candidate_error(temperatures, *grid, charge, tau);
      if (error < best.error) best = {{charge, tau}, error};
    }
  }
  return marked(*grid, best);
}

// For one Tau the error is a quadratic in Tcharge:
//   E = Tcharge^2 * sum(g^2) + 2 * Tcharge * sum(g * r) + sum(r^2),
// with g = 1 - exp(-t/Tau) and r = T0 - T, so three sums per Tau, made in one pass over the
// samples, give every candidate's error at once. Those errors differ from the direct sums only
// by rounding, far below `kRelativeSlack` of the candidate's scale; every candidate that could
// be the best within that slack is summed directly again and the choice made on those sums, in
// grid order.
std::optional<TinfFit> fit_tinf(const std::vector<float>& temperatures,
                                const std::vector<double>& times) {
  const auto grid = make_grid(temperatures, times);
  if (!grid) return std::nullopt;
  if (grid->charges.empty()) return TinfFit{};
  // Every candidate's error is 0 then: the first one wins.
  if (temperatures.size() < 2) return marked(*grid, {{grid->charges.front(), kTinfShortestTau}, 0});

  const std::size_t n = temperatures.size();
  std::vector<double> residuals(n);
  double residual_squares = 0;
  for (std::size_t i = 1; i < n; ++i) {
    residuals[i] = grid->t0 - temperatures[i];
    residual_squares += residuals[i] * residuals[i];
  }

  struct TauSums {
    float tau;
    double rise_squares;    // sum(g^2)
    double rise_residual;   // sum(g * r)
    double rise_magnitude;  // sum(g * |r|), for the rounding bound
  };
  constexpr double kRelativeSlack = 1e-9;

  std::vector<TauSums> sums;
  for (float tau = kTinfShortestTau; tau <= kTinfLongestTau; tau += 1.0f) {
    TauSums s{tau, 0, 0, 0};
    for (std::size_t i = 1; i < n; ++i) {
      const double rise = 1.0 - std::exp(-grid->times[i] / tau);
      s.rise_squares += rise * rise;
      s.rise_residual += rise * residuals[i];
      s.rise_magnitude += rise * std::abs(residuals[i]);
    }
    sums.push_back(s);
  }
  const auto quadratic = [&](const TauSums& s, double charge) {
    return charge * charge * s.rise_squares + 2.0 * charge * s.rise_residual + residual_squares;
  };
  const auto slack = [&](const TauSums& s, double charge) {
    return kRelativeSlack * (charge * charge * s.rise_squares +
                             2.0 * std::abs(charge) * s.rise_magnitude + residual_squares);
  };

  double lowest_bound = std::numeric_limits<double>::infinity();
  for (float charge : grid->charges) {
    for (const auto& s : sums) {
      lowest_bound = std::min(lowest_bound, quadratic(s, charge) + slack(s, charge));
    }
  }
  Choice best;
  for (float charge : grid->charges) {
    for (const auto& s : sums) {
      if (quadratic(s, charge) - slack(s, charge) > lowest_bound) continue;
      const double error = candidate_error(temperatures, *grid, charge, s.tau);
      if (error < best.error) best = {{charge, s.tau}, error};
    }
  }
  return marked(*grid, best);
}
