"""Headless chromium for the desk's browser test: started with a fresh profile through
chromedriver (Debian's python3-selenium), reaching loopback only, quit when the test ends;
and whole-page screenshots into CORVANTIS_ARTIFACTS."""
import os
import shutil
import tempfile

ARTIFACTS = os.environ.get("CORVANTIS_ARTIFACTS", os.path.join(tempfile.gettempdir(), "corvantis-desk-artifacts"))


def find_program(name, setting):
    path = os.environ.get(setting) or shutil.which(name)
    if not path:
        for candidate in ("/usr/bin/" + name, "/usr/lib/chromium/" + name):
            if os.path.exists(candidate):
                return candidate
    return path


def chromium(testcase, width=1280, height=900):
    """Headless chromium driven by chromedriver, with a fresh profile; nothing outside loopback."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="corvantis-chromium-")
    testcase.addCleanup(shutil.rmtree, profile, True)
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("chromium", "CORVANTIS_CHROMIUM")
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height), "--lang=zh-TW"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=find_program("chromedriver", "CORVANTIS_CHROMEDRIVER"))
    driver = webdriver.Chrome(service=service, options=options)
    testcase.addCleanup(driver.quit)
    return driver


def screenshot(driver, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    # The whole page, not just the window.
    size = driver.get_window_size()
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(size["width"], min(max(height + 120, size["height"]), 6000))
    driver.save_screenshot(path)
    driver.set_window_size(size["width"], size["height"])
    return path
