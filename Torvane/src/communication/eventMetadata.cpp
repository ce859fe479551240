/*
 * Defines the defaulted destructors of two event payload classes.
 */
#include "communication/eventMetadata.h"

#include "communication/eventMetadataCommunicator.h"

EventMetadata::~EventMetadata() = default;

EventMetadataCommunicator::~EventMetadataCommunicator() = default;
