// The library's side of the public API that does not depend on an engine object: the default
// callbacks of QNOMSSpi and the version text.
#include "backtest/QNOMSApi.h"

QNOMSSpi::~QNOMSSpi() {}

QNOMSApi::~QNOMSApi() {}

void QNOMSSpi::onEvent(const char*, int) {}

void QNOMSSpi::onTimer(unsigned) {}

const char* QNOMSApi::GetApiVersion() { return "backtest.1.0.0"; }
