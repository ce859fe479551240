#include "communication/eventListener.h"

#include "communication/eventMetadataCommunicator.h"

EventListener::~EventListener() = default;

EventMetadataCommunicator::~EventMetadataCommunicator() = default;
