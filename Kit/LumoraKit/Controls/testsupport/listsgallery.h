#pragma once

// The lists, forms and map on one page: segmented controls and the slider, a grid of channel tiles, a table with
// each kind of row and the activity indicator, the log-in form in both modes, the settings form, the picker, and
// the map with its three kinds of pin and a callout over generated tiles. Shared by lumora-ui-gallery and the
// benchmarks.

#include <memory>

#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmmapview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"

// Map tiles drawn here and answered at once: a plain land colour with streets, like lumora-contentd's.
class GeneratedTileSource : public platform::ui::TileSource {
public:
    void requestTile(int zoom, int x, int y, Completion completion) override;
    static std::shared_ptr<platform::ui::Image> tile(int zoom, int x, int y);
};

struct ListsGallery {
    std::shared_ptr<platform::ui::View> view;
    std::shared_ptr<LMGridView> grid;
    std::shared_ptr<LMTableView> table;
    std::shared_ptr<LMPickerView> picker;
    std::shared_ptr<LMMapView> map;
    std::shared_ptr<LMLoginView> join;
    std::shared_ptr<LMLoginView> logIn;
    // The data sources the lists hold weakly.
    std::vector<std::shared_ptr<void>> keep;
};

ListsGallery buildListsGallery();
