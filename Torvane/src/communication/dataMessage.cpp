/*
 * Defines the message's defaulted destructor outside the class body.
 */
#include "communication/dataMessage.h"

DataMessage::~DataMessage() = default;
