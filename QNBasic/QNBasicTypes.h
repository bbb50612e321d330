// The basic library in one include: time points and dates, errors and log lines, the spin lock,
// fixed text fields, and the trading vocabulary as it lands.
#pragma once

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNChinaInstrIdInterface.h"
#include "QNBasic/QNChinaOptionStaticFile.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNError.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNInstrumentProdSpread.h"
#include "QNBasic/QNLog.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSharedField.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "QNBasic/common/utils/Spinlock.h"
