// Owned results inside the engine (result.cpp): a view copied into a result whose every text
// is its own allocation.
#ifndef ORVANE_ENGINE_RESULT_H
#define ORVANE_ENGINE_RESULT_H

#include "orvane/orvane.h"

// A new result holding a copy of each text of view, each its own allocation. Null only when
// memory runs out.
OrvaneResult *Orvane_result_from_view(const OrvaneView *view);

#endif
