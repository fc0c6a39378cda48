// The organisation the station tests serve from the fake cloud.
#pragma once

#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fakecloud.h"

namespace tavrik::stationtest {

// lab-3, lab-7 and the rest of the test fleet, with fleetLabels() on them.
std::vector<v1::Controller> fleet();
// line-2, rack and evt.
std::vector<v1::StationLabel> fleetLabels();
// ListAppliances honours label_ids and, with pageSize, answers a page at a
// time; ListStationLabels answers labels.
void serve(testkit::FakeCloud& cloud, std::vector<v1::Controller> stations,
           std::vector<v1::StationLabel> labels, int pageSize);

}  // namespace tavrik::stationtest
