/*
 * Passes the request, with its log label and InfoTickerOverlay::SetText, to the
 * handleServiceUpdate template, whose result becomes the reply.
 */
#include "api/infoTickerEndpoint.h"

#include "api/serviceUpdateRoute.h"
#include "services/infoTickerOverlay.h"

MHD_Result handleInfoTicker(MHD_Connection* connection, HttpRequestState& state) {
    return handleServiceUpdate<InfoTickerOverlay>(connection, state, "InfoTicker overlay request",
                                                  kServiceInfoTicker, &InfoTickerOverlay::SetText);
}
