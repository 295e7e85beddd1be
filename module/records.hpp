// The four record classes' tables, in the files that hold them, the plot
// method that KsMesh's table lists and the import step that builds that
// method's constants.
#pragma once

#include "recipe.hpp"

namespace kestrin {

extern const ClassDef segment_class;    // segment.cpp
extern const ClassDef mesh_class;       // mesh.cpp
extern const ClassDef evaluator_class;  // evaluator.cpp
extern const ClassDef fem_class;        // fem.cpp

// KsMesh.plot (plot.cpp)
extern const MethodDef mesh_plot;

// Builds the constants of KsMesh.plot once per process (see
// `keep_constants`); false with an exception set (a later call resumes where
// it stopped).
bool init_plot_constants() noexcept;

}  // namespace kestrin
