// Stand-in page, embedded while the web interface has not been built: shows that the page loaded
// and whether the program's bridge is there.
const root = document.getElementById('root');
const inside = typeof window.__TESSALY_BRIDGE__ === 'object';
root.textContent = inside ? 'Tessaly Tack is running.' : 'Tessaly Tack: the bridge is missing.';
root.dataset.ready = 'true';
