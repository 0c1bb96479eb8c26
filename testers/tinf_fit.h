#pragma once

#include <optional>
#include <vector>

// The thermal stress test's settled-temperature model, Tj(t) - T0 = Tcharge * (1 - exp(-t / Tau)),
// fitted to a run's average die temperatures by a grid search: Tcharge from the largest rise
// + 0.001 in steps of 0.5 C while below the largest rise + 25, Tau from 200 s to 3000 s in
// steps of 1 s, samples taken to be 5 s apart. Of equal errors the first candidate met (smaller
// Tcharge, then smaller Tau) wins.

struct TinfFit {
  float temperature_charge = 0;  // Tcharge, C
  float time_constant = 0;       // Tau, s

  bool operator==(const TinfFit&) const = default;
};

/// The fit, by evaluating every candidate over every sample. Reference for fit_tinf; empty when
/// no temperature is above 0 C.
std::optional<TinfFit> fit_tinf_direct(const std::vector<float>& temperatures);

/// The same choice as fit_tinf_direct, much faster; empty when no temperature is above 0 C.
std::optional<TinfFit> fit_tinf(const std::vector<float>& temperatures);
