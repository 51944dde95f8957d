/*
 * Builds one page of list, form and map controls filled with fixed sample data, and returns it
 * with handles to the main views. Small data sources make channels from the row number, and the
 * lists pull cells from them when they reload. The map gets its tiles from a source that paints
 * them in memory, so no server is needed. The drawn resources are set up before the first view,
 * and the returned gallery has to stay alive while its lists are in use, because it owns their
 * data sources.
 */
#include "Kit/LumoraKit/Controls/testsupport/listsgallery.h"

#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "platform/foundation/runloop.h"

using namespace platform::ui;

// The colour depends only on the tile's coordinates, so repeated runs draw the same map. Unsigned
// arithmetic makes overflow and negative coordinates wrap instead of being undefined. Red stays
// within 214 to 233, green within 226 to 241 and blue within 196 to 215; zoom 0, x 1, y 0 gives
// 227, 228, 206.
std::shared_ptr<Image> GeneratedTileSource::tile(int zoom, int x, int y) {
    ImageContext context({256, 256}, true, 1, Image::Format::RGBX);
    auto& g = context.context();
    const unsigned mix = static_cast<unsigned>(x * 73856093u ^ y * 19349663u ^ zoom * 83492791u);
    g.setFillColor(Color::rgba((214 + mix % 20) / 255.0f, (226 + (mix >> 5) % 16) / 255.0f, (196 + (mix >> 9) % 20) / 255.0f));
    g.fillRect({0, 0, 256, 256});
    g.setFillColor(Color::whiteColor());
    // Streets start at 0, 64, 128 and 192, at the left and top of each block, so the grid runs on
    // evenly into the neighbouring tiles.
    for (int i = 0; i < 256; i += 64) {
        g.fillRect({static_cast<float>(i), 0, 3, 256});
        g.fillRect({0, static_cast<float>(i), 256, 3});
    }
    return context.image();
}

// The completion runs before this call returns, so a caller must be ready for the answer while it
// is still asking.
void GeneratedTileSource::requestTile(int zoom, int x, int y, Completion completion) {
    completion(tile(zoom, x, y));
}

namespace {

// The callers here drop the returned label; being a subview of the parent is what keeps it alive.
std::shared_ptr<Label> listCaption(View& parent, Rect frame, const std::string& text) {
    auto label = std::make_shared<Label>(frame);
    label->setText(text);
    label->setFont(Font::boldSystemFontOfSize(12));
    label->setTextColor(Color::white(0.2f));
    parent.addSubview(label);
    return label;
}

// Row 0 is the user's own channel, rows 1, 3 and 5 are followed, and rows 2 and 4 are neither, so
// six items show each look of the tile.
struct GridItems : CollectionViewDataSource {
    int numberOfSectionsInCollectionView(CollectionView&) override { return 1; }
    int collectionViewNumberOfItemsInSection(CollectionView&, int) override { return 6; }
    std::shared_ptr<CollectionViewCell> collectionViewCellForItemAtIndexPath(CollectionView& view, const IndexPath& path) override {
        // The unchecked cast relies on buildListsGallery registering a factory that makes
        // LMChannelGridViewCell under this identifier.
        auto cell = std::static_pointer_cast<LMChannelGridViewCell>(
            view.dequeueReusableCellWithReuseIdentifierForIndexPath(LMChannelGridViewCell::cellID(), path));
        auto channel = std::make_shared<LKChannel>();
        channel->name = "Channel " + std::to_string(path.row + 1);
        channel->myChannel = path.row == 0;
        channel->subscribed = path.row % 2 == 1;
        auto thumb = std::make_shared<GradientView>(Rect{0, 0, 80, 54});
        ImageContext image({80, 54}, true, 1);
        // Red rises by 0.1 a row, from 0.3 to 0.8, so that neighbouring thumbnails can be told
        // apart.
        image.context().drawLinearGradient({Color::rgba(0.3f + 0.1f * path.row, 0.5f, 0.8f), Color::rgba(0.9f, 0.6f, 0.2f)}, {0, 1}, {0, 0}, {80, 54});
        channel->setThumbnail(image.image());
        cell->setChannel(channel);
        return cell;
    }
};

// Serves the big table and the picker alike, as data source and delegate in one object. Set the
// picker flag and the row count before the list reloads.
struct Rows : LMTableViewDataSource, LMTableViewDelegate {
    int tableViewNumberOfSectionsInTableView(LMTableView&, TableView&) override { return 1; }
    int tableViewNumberOfRowsInSection(LMTableView&, int) override { return rows; }
    std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(LMTableView& view, const IndexPath& path) override {
        // Kinds repeat every three rows: 0 plain, 1 large, 2 own. The picker has plain rows only.
        // The height method below must use the same rule, or cells and row heights no longer
        // match.
        const int kind = picker ? 0 : path.row % 3;
        const std::string id = kind == 0 ? LMTableViewCell::cellID() : kind == 1 ? LMTableViewCellLarge::cellID() : LMMyTableViewCell::cellID();
        auto cell = std::dynamic_pointer_cast<LMTableViewCell>(view.contentTableView()->dequeueReusableCell(id));
        // An empty reuse queue and a cell of another class both end up as null here, and a new
        // cell is made. The explicit conversions give the branches of the conditional one common
        // pointer type.
        if (!cell)
            cell = kind == 0 ? LMTableViewCell::cell() : kind == 1 ? std::shared_ptr<LMTableViewCell>(LMTableViewCellLarge::cell())
                                                                   : std::shared_ptr<LMTableViewCell>(LMMyTableViewCell::cell());
        auto channel = std::make_shared<LKChannel>();
        channel->name = (picker ? "Channel " : "Row ") + std::to_string(path.row + 1);
        channel->owner = "alice";
        channel->numberOfNimbos = static_cast<std::uint32_t>(path.row + 2);
        auto likes = std::make_shared<LMLikeDetails>();
        // Likes vary between 0 and 49: row 0 has none, row 8 has 56 % 50 = 6.
        likes->numberOfLikes = static_cast<std::uint32_t>(path.row * 7 % 50);
        channel->setLikeDetails(likes);
        // New and reused cells both pass through here, so a reused cell gets the channel of its
        // new row.
        cell->setChannel(channel);
        return cell;
    }
    float tableViewHeightForRowAtIndexPath(LMTableView&, const IndexPath& path) override {
        if (picker)
            return 44;
        // Own rows, kind 2, share the plain height; only kind 1 is taller or shorter by its own
        // measure.
        const int kind = path.row % 3;
        return kind == 1 ? LMTableViewCellLarge::heightForCell() : LMTableViewCell::heightForCell();
    }
    int rows = 1000;
    bool picker = false;
};

// The name doubles as the uuid, so nimbos that should count as different need different names. A
// null owner leaves the owner field untouched.
std::shared_ptr<LKNimbo> nimbo(const std::string& name, double lat, double lon, bool subscribed, const char* owner) {
    auto n = std::make_shared<LKNimbo>();
    n->uuid = name;
    n->name = name;
    n->location = LKLocation{lat, lon};
    n->subscribed = subscribed;
    if (owner)
        n->owner = owner;
    return n;
}

} // namespace

ListsGallery buildListsGallery() {
    useDrawnKitResources();
    ListsGallery g;
    auto root = std::make_shared<View>(Rect{0, 0, 1340, 890});
    root->setBackgroundColor(Color::white(0.93f));
    g.view = root;

    listCaption(*root, {10, 6, 320, 18}, "Segmented controls and the slider");
    auto section = std::make_shared<LKSlantedSegmentedControl>(std::vector<std::string>{"Nearby", "Featured", "Mine"}, 0);
    section->setFrame({10, 28, 320, section->recommendedHeight()});
    section->setSelectedSegmentIndex(1);
    root->addSubview(section);
    auto filter = std::make_shared<LKSlantedSegmentedControl>(std::vector<std::string>{"All", "Images", "Recommended for you", "3D"}, 1);
    filter->setFrame({10, 72, 320, filter->recommendedHeight()});
    root->addSubview(filter);
    auto slider = std::make_shared<LMDiscreteSlider>(Rect{10, 100, 320, 30});
    slider->steps = 2;
    slider->setValue(0.5f);
    root->addSubview(slider);

    listCaption(*root, {10, 140, 320, 18}, "Grid of channel tiles (own, followed, other)");
    auto items = std::make_shared<GridItems>();
    g.grid = std::make_shared<LMGridView>(Rect{10, 162, 320, 212});
    g.grid->setBackgroundColor(Color::whiteColor());
    // The factory has to be registered before reloadData, since the data source dequeues by this
    // identifier and never makes a cell itself.
    g.grid->registerCellFactory([](Rect f) { return std::make_shared<LMChannelGridViewCell>(f); }, LMChannelGridViewCell::cellID());
    g.grid->dataSource = items;
    g.grid->reloadData();
    root->addSubview(g.grid);

    listCaption(*root, {10, 384, 320, 18}, "Table: plain, large and own rows; activity indicator");
    auto rows = std::make_shared<Rows>();
    g.table = std::make_shared<LMTableView>(Rect{10, 406, 320, 420});
    g.table->setBackgroundColor(LKColor::tableViewBackgroundColor());
    g.table->datasource = rows;
    g.table->delegate = rows;
    g.table->reloadData();
    root->addSubview(g.table);
    auto indicator = std::make_shared<LMTableActivityIndicator>(Rect{10, 836, 320, 40});
    root->addSubview(indicator);

    listCaption(*root, {350, 6, 320, 18}, "Log-in form: join");
    g.join = std::make_shared<LMLoginView>();
    g.join->setFrame({350, 28, 320, 330});
    g.join->setBackgroundColor(Color::whiteColor());
    g.join->usernameTextField()->setText("alice");
    g.join->passwordTextField()->setText("secret");
    g.join->confirmPasswordTextField()->setText("secret");
    root->addSubview(g.join);
    listCaption(*root, {350, 368, 320, 18}, "Log-in form: log in (signing in again)");
    g.logIn = std::make_shared<LMLoginView>();
    // The name to sign in again with is what puts this form in log-in mode; the one above, without
    // it, shows the join form.
    g.logIn->setReSignInUsername(std::string("bob"));
    g.logIn->setFrame({350, 390, 320, 240});
    g.logIn->setBackgroundColor(Color::whiteColor());
    root->addSubview(g.logIn);
    listCaption(*root, {350, 640, 320, 18}, "Settings");
    auto settings = std::make_shared<LMSettingsView>();
    settings->setFrame({350, 662, 320, 220});
    settings->setBackgroundColor(Color::whiteColor());
    settings->setEmail("alice@example.com");
    root->addSubview(settings);

    listCaption(*root, {690, 6, 320, 18}, "Picker (row 3 chosen)");
    auto pickerRows = std::make_shared<Rows>();
    pickerRows->picker = true;
    pickerRows->rows = 12;
    g.picker = std::make_shared<LMPickerView>(Rect{690, 28, 320, 200}, pickerRows, pickerRows);
    g.picker->setBackgroundColor(Color::white(0.97f));
    g.picker->reloadData();
    // Centres the row with index 3: its middle lies at 3 * 44 + 22 = 154, and half the 200-point
    // view is 100, giving an offset of 54. Counted from one, that row reads "Channel 4". The 44
    // must match the picker's row height in Rows.
    g.picker->contentTableView()->setContentOffset({0, 3 * 44 + 22 - 100});
    root->addSubview(g.picker);

    listCaption(*root, {690, 240, 640, 18}, "Map: own, followed and other pins; a callout");
    // Reached through the class, not through one map, so the setting outlasts this gallery. It is
    // in place before the pins arrive, and its "me" matches the owner of the first nimbo, which
    // makes that pin the user's own.
    LMMapView::localUserName() = [] { return std::optional<std::string>("me"); };
    g.map = std::make_shared<LMMapView>(Rect{690, 262, 640, 560});
    g.map->mapView()->setTileSource(std::make_shared<GeneratedTileSource>());
    g.map->setRegionAnimated(regionMakeWithDistance({48.1372, 11.5755}, 600, 600), false);
    auto mine = nimbo("My nimbo", 48.1385, 11.5740, true, "me");
    auto followed = nimbo("Followed", 48.1360, 11.5770, true, nullptr);
    auto other = nimbo("Nearby", 48.1375, 11.5785, false, nullptr);
    g.map->gotDBHappenings({mine, followed});
    g.map->gotTransientHappenings({other});
    // The annotation is looked up by nimbo, so this must follow gotDBHappenings, which hands the
    // followed nimbo to the map.
    g.map->mapView()->selectAnnotation(g.map->annotationFor(*followed));
    root->addSubview(g.map);
    // The tiles answer on the run loop's next turn.
    platform::RunLoop::main()->runOnce(0);
    // Without these references the data sources would be destroyed when this function returns, and
    // the lists would have nothing to ask. A shared_ptr<void> still destroys the object by its
    // real type.
    g.keep = {items, rows, pickerRows};
    root->layoutIfNeeded();
    return g;
}
