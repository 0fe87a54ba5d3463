// Draws the charts page's charts, one per host and series, and an incident's timeline, from the
// plan each canvas carries in data-plan: latency lines on the left axis (the week before
// dashed), shares on the right, maintenance windows shaded. A step without reports is null and
// stays a gap. The table above holds the range's figures
// for a browser without scripts.
(function () {
  'use strict';
  var colours = { p50: '#1f77b4', p95: '#ff7f0e', p99: '#d62728', p95Before: '#7f7f7f',
                  p95All: '#17becf', loss: '#9467bd', lookup: '#8c564b' };
  // The steps a maintenance window covers (plan.held) are shaded grey behind the lines.
  var heldBands = {
    id: 'heldBands',
    beforeDatasetsDraw: function (chart, args, options) {
      var held = options.held;
      if (!held || !held.length) return;
      var x = chart.scales.x, area = chart.chartArea, ctx = chart.ctx;
      var half = held.length > 1 ? (x.getPixelForValue(1) - x.getPixelForValue(0)) / 2 : area.width / 2;
      ctx.save();
      ctx.fillStyle = 'rgba(120, 130, 140, 0.18)';
      held.forEach(function (on, i) {
        if (!on) return;
        var mid = x.getPixelForValue(i);
        var left = Math.max(area.left, mid - half), right = Math.min(area.right, mid + half);
        ctx.fillRect(left, area.top, right - left, area.bottom - area.top);
      });
      ctx.restore();
    }
  };
  // A step between two gaps has no line to either side: it is drawn as a dot; on a chart of
  // many steps the other points are left to the line.
  function radius(many) {
    return function (ctx) {
      var data = ctx.dataset.data, i = ctx.dataIndex;
      if (data[i] === null) return 0;
      var alone = (i === 0 || data[i - 1] === null) && (i === data.length - 1 || data[i + 1] === null);
      return alone ? 3 : (many ? 0 : 2);
    };
  }
  function draw(canvas) {
    var plan = JSON.parse(canvas.dataset.plan);
    var many = plan.labels.length > 100;
    var datasets = plan.datasets.map(function (d) {
      var pct = d.axis === 'pct';
      return {
        label: d.label, data: d.data, yAxisID: pct ? 'pct' : 'ms',
        borderColor: colours[d.key] || '#333', backgroundColor: colours[d.key] || '#333',
        borderDash: d.dashed ? [6, 4] : (pct ? [2, 2] : []), borderWidth: pct ? 1 : 2,
        pointRadius: radius(many), spanGaps: false
      };
    });
    if (plan.held && plan.held.some(Boolean)) {
      datasets.push({ label: plan.heldLabel, data: [], borderColor: 'rgba(120, 130, 140, 0.5)',
                      backgroundColor: 'rgba(120, 130, 140, 0.18)', yAxisID: 'ms' });
    }
    new Chart(canvas, {
      type: 'line',
      plugins: [heldBands],
      data: { labels: plan.labels, datasets: datasets },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'index', intersect: false },
        plugins: {
          heldBands: { held: plan.held },
          legend: { position: 'bottom', labels: { boxWidth: 12, font: { size: 11 } } },
          tooltip: { callbacks: { footer: function (items) {
            return items.length ? '回報數：' + plan.reports[items[0].dataIndex] +
                                  '（一週前 ' + plan.reportsBefore[items[0].dataIndex] + '）' : '';
          } } }
        },
        scales: {
          x: { ticks: { maxRotation: 0, autoSkip: true, autoSkipPadding: 24, maxTicksLimit: 6 } },
          ms: { type: 'linear', position: 'left', beginAtZero: true, title: { display: true, text: plan.ms } },
          pct: { type: 'linear', position: 'right', beginAtZero: true, suggestedMax: 10,
                 grid: { drawOnChartArea: false }, title: { display: true, text: plan.pct } }
        }
      }
    });
  }
  document.addEventListener('DOMContentLoaded', function () {
    if (typeof Chart === 'undefined') return;
    Array.prototype.forEach.call(document.querySelectorAll('canvas[data-plan]'), draw);
  });
})();
