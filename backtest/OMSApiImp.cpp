// Creation of the engine object behind QNOMSApi.
#include "QNBasic/QNLog.h"
#include "backtest/QNOMSApi.h"

// The engine object is wired as its configuration and components land; until then no engine
// can be created.
QNOMSApi* QNOMSApi::CreateOMSApi(const char* configPath, const char*) {
  QN_LOG_ERROR("cannot create the backtest engine yet; config: " << (configPath ? configPath : "(null)"));
  return nullptr;
}
