#pragma once

#include <optional>
#include <vector>

// The thermal stress test's settled-temperature model, Tj(t) - T0 = Tcharge * (1 - exp(-t / Tau)),
// fitted to a run's average die temperatures at the times they were measured, by a grid search:
// Tcharge from the largest rise + 0.001 in steps of 0.5 C while below the largest rise + 25, Tau
// from 20 s to 10000 s in steps of 1 s (modules settle with time constants of a minute to an
// hour). Of equal errors the first candidate met (smaller Tcharge, then smaller Tau) wins. A
// best Tau of 10000 s, or the largest Tcharge, stands for a module the grid cannot follow.

struct TinfFit {
  float temperature_charge = 0;        // Tcharge, C
  float time_constant = 0;             // Tau, s
  bool time_constant_at_edge = false;  // Tau the longest candidate
  bool charge_at_edge = false;         // Tcharge the largest candidate

  bool operator==(const TinfFit&) const = default;
};

/// The ends of the Tau search, in seconds.
inline constexpr float kTinfShortestTau = 20.0f;
inline constexpr float kTinfLongestTau = 10000.0f;

/// The fit, by evaluating every candidate over every sample: reference for fit_tinf.
/// `times` are the samples' times in seconds (any origin), one per temperature. Empty when no
/// temperature is above 0 C.
std::optional<TinfFit> fit_tinf_direct(const std::vector<float>& temperatures,
                                       const std::vector<double>& times);

/// The same choice as fit_tinf_direct, much faster; empty when no temperature is above 0 C.
std::optional<TinfFit> fit_tinf(const std::vector<float>& temperatures,
                                const std::vector<double>& times);
