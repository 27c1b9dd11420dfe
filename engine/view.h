// Filling a view inside the engine (view.cpp): from a found row, or with one fixed text.
// Orvane_lookup_view and the owned results of result.cpp both come from here, so both give
// one answer.
#ifndef ORVANE_ENGINE_VIEW_H
#define ORVANE_ENGINE_VIEW_H

#include "engine/storage.h"
#include "orvane/orvane.h"

// Fills view from a found row: the fields in mask that the database's type holds; every
// other text ORVANE_UNAVAILABLE, every other number 0.
void Orvane_view_fill(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask,
                      OrvaneView *view);

// Sets every text of view to text (static, NUL-terminated) and every number to 0.
void Orvane_view_set(OrvaneView *view, const char *text);

#endif
