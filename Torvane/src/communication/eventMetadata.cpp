#include "communication/eventMetadata.h"

EventMetadata::~EventMetadata() = default;
