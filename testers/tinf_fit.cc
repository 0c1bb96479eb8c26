#include "testers/tinf_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr double kSecondsBetweenSamples = 5.0;
constexpr float kFirstTau = 200.0f;
constexpr float kLastTau = 3000.0f;

// What the grid is laid over: the first temperature and the Tcharge candidates, which start
// just above the largest rise so that the predicted temperature is never below one measured.
struct Grid {
  double t0 = 0;
  std::vector<float> charges;
};

std::optional<Grid> make_grid(const std::vector<float>& temperatures) {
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
double candidate_error(const std::vector<float>& temperatures, double t0, float charge, float tau) {
  double sum = 0;
  for (std::size_t i = 1; i < temperatures.size(); ++i) {
    const double modelled =
        charge * (1.0 - std::exp(-kSecondsBetweenSamples * static_cast<double>(i) / tau));
    const double difference = modelled + t0 - temperatures[i];
    sum += difference * difference;
  }
  return sum;
}

}  // namespace

std::optional<TinfFit> fit_tinf_direct(const std::vector<float>& temperatures) {
  const auto grid = make_grid(temperatures);
  if (!grid) return std::nullopt;
  TinfFit best;
  double best_error = std::numeric_limits<double>::max();
  for (float charge : grid->charges) {
    for (float tau = kFirstTau; tau <= kLastTau; tau += 1.0f) {
      const double error = candidate_error(temperatures, grid->t0, charge, tau);
      if (error < best_error) {
        best_error = error;
        best = {charge, tau};
      }
    }
  }
  return best;
}

// For one Tau the error is a quadratic in Tcharge:
//   E = Tcharge^2 * sum(g^2) + 2 * Tcharge * sum(g * r) + sum(r^2),  g = 1 - exp(-t/Tau), r = T0 -
//   T,
// so three sums per Tau, made in one pass with exp(-5i/Tau) as powers of exp(-5/Tau), give every
// candidate's error at once. Those errors differ from the direct sums only by rounding, far
// below `kRelativeSlack` of the candidate's scale; every candidate that could be the best within
// that slack is summed directly again and the choice made on those sums, in grid order.
std::optional<TinfFit> fit_tinf(const std::vector<float>& temperatures) {
  const auto grid = make_grid(temperatures);
  if (!grid) return std::nullopt;
  if (grid->charges.empty()) return TinfFit{};
  // Every candidate's error is 0 then: the first one wins.
  if (temperatures.size() < 2) return TinfFit{grid->charges.front(), kFirstTau};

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
  std::vector<TauSums> sums;
  sums.reserve(static_cast<std::size_t>(kLastTau - kFirstTau) + 1);
  for (float tau = kFirstTau; tau <= kLastTau; tau += 1.0f) {
    const double step = std::exp(-kSecondsBetweenSamples / tau);
    double decay = step;
    TauSums s{tau, 0, 0, 0};
    for (std::size_t i = 1; i < n; ++i) {
      const double rise = 1.0 - decay;
      s.rise_squares += rise * rise;
      s.rise_residual += rise * residuals[i];
      s.rise_magnitude += rise * std::abs(residuals[i]);
      decay *= step;
    }
    sums.push_back(s);
  }

  constexpr double kRelativeSlack = 1e-9;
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

  TinfFit best;
  double best_error = std::numeric_limits<double>::max();
  for (float charge : grid->charges) {
    for (const auto& s : sums) {
      if (quadratic(s, charge) - slack(s, charge) > lowest_bound) continue;
      const double error = candidate_error(temperatures, grid->t0, charge, s.tau);
      if (error < best_error) {
        best_error = error;
        best = {charge, s.tau};
      }
    }
  }
  return best;
}
