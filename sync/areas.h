// Map areas: the built-in table of area boxes and the look-up of a position.
// The table belongs to the process: a change survives a server restart.
#pragma once

#include <cstdint>

struct MapArea {
    int32_t id;
    float x_min, x_max;
    float y_min, y_max;
    float z_min;
    float z_height;  // added to z_min for the box's top
};

// The first box, in table order, that holds the point; its id goes to *id
// when id is given. False when no box holds it (also for NaN coordinates).
bool area_find(float x, float y, float z, int32_t* id);

// Overwrites every field of the first box with box.id; false, changing
// nothing, when no box has that id.
bool area_set(const MapArea& box);

// Puts the built-in boxes back (for tests: the table outlives a server run).
void area_reset_table();
