/*
 * Creates a new Kovrin at each create() call and returns it as a plain pointer from new.
 */
#include "plugin/kovrin_provider.h"

#include "meter/kovrin.h"

KovrinProvider::~KovrinProvider() = default;

SMDSPDevice* KovrinProvider::create() const { return new Kovrin(); }
