// The lists and the map, headless: preparing a grid of 1,000 items, one frame of a 1,000-row table scrolling, and
// one frame of the map panning over tiles held in memory. A frame is the move plus drawing the view.

#include <benchmark/benchmark.h>

#include "Kit/LumoraKit/Controls/testsupport/listsgallery.h"
#include "platform/foundation/runloop.h"

using namespace platform::ui;

namespace {

struct Thousand : CollectionViewDataSource {
    int numberOfSectionsInCollectionView(CollectionView&) override { return 1; }
    int collectionViewNumberOfItemsInSection(CollectionView&, int) override { return 1000; }
    std::shared_ptr<CollectionViewCell> collectionViewCellForItemAtIndexPath(CollectionView& view, const IndexPath& path) override {
        auto cell = std::static_pointer_cast<LMGridViewCell>(view.dequeueReusableCellWithReuseIdentifierForIndexPath(LMGridViewCell::cellID(), path));
        cell->setName("Nimbo " + std::to_string(path.row));
        return cell;
    }
};

// Layout preparation of 1,000 items and the first screenful of tiles.
void BM_PrepareGrid1000(benchmark::State& state) {
    auto items = std::make_shared<Thousand>();
    auto grid = std::make_shared<LMGridView>(Rect{0, 0, 320, 568});
    grid->registerCellFactory([](Rect f) { return std::make_shared<LMGridViewCell>(f); }, LMGridViewCell::cellID());
    grid->dataSource = items;
    for (auto _ : state) {
        grid->reloadData();
        benchmark::DoNotOptimize(grid->flowLayout().numberOfLines());
    }
}
BENCHMARK(BM_PrepareGrid1000)->Unit(benchmark::kMillisecond);

// The gallery's 1,000-row table moved by 7 points and drawn.
void BM_TableScrollFrame(benchmark::State& state) {
    ListsGallery g = buildListsGallery();
    auto& table = *g.table->contentTableView();
    ImageContext image(g.table->bounds().size, true, 1);
    float y = 0;
    for (auto _ : state) {
        y += 7;
        if (y > table.contentSize().height - table.bounds().height())
            y = 0;
        table.setContentOffset({0, y});
        g.table->renderInContext(image.context());
    }
}
BENCHMARK(BM_TableScrollFrame)->Unit(benchmark::kMillisecond);

// The gallery's map (640 x 560, three pins, a callout) panned by 5 points and drawn, its tiles in memory.
void BM_MapPanFrame(benchmark::State& state) {
    ListsGallery g = buildListsGallery();
    auto& map = *g.map->mapView();
    ImageContext image(map.bounds().size, true, 1);
    int step = 0;
    for (auto _ : state) {
        const float dx = (step++ / 40) % 2 == 0 ? 5.0f : -5.0f;
        map.panBy({dx, 0});
        platform::RunLoop::main()->runOnce(0); // the tiles that came into view
        map.renderInContext(image.context());
    }
}
BENCHMARK(BM_MapPanFrame)->Unit(benchmark::kMillisecond);

} // namespace
